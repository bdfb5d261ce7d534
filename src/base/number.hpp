// Numbers and durations read from text and written back: the one reader and printer of each
// that the configuration, the settings, the API and the command line share. The duration
// printer is base::duration_text (text.hpp).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::base {

// A decimal integer with an optional sign ("+5", "-5"); none for anything else (blanks,
// "+-5", "0x10") or on overflow of 64 bits.
std::optional<int64_t> parse_whole(std::string_view text);

// A finite decimal real: an optional sign, digits with an optional fraction, an optional
// exponent ("1.5", "-.5", "2e3"); none for anything else ("inf", "nan", "0x1p3", "1e999").
std::optional<double> parse_real(std::string_view text);

// The shortest decimal text that reads back as v, without an exponent ("0.5", "1500").
std::string decimal_text(double v);

// The shortest text that reads back as v in the general form: with an exponent of at least two
// digits when the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), plain
// otherwise ("8", "123456", "0.0001").
std::string general_text(double v);

// The standard duration syntax: signed decimal numbers each followed by a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), several in a row ("1h30m", "1.5s"), or "0". Fails with kind
// invalid: "time: invalid duration \"…\"", "time: missing unit in duration \"…\"" or
// "time: unknown unit \"…\" in duration \"…\"".
Result<Duration> parse_duration(std::string_view text);

}  // namespace kestrane::base
