// Text helpers shared by every module: the quoted form of a value in messages, duration text,
// trimming and case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace kestrane::base {

// Decodes one UTF-8 character at s[i] into *r; returns its length, or 0 when the bytes there
// are not valid UTF-8 (overlong forms and surrogates included).
size_t decode_rune(std::string_view s, size_t i, uint32_t* r);

// A double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters and invalid UTF-8 bytes as \xNN, DEL and non-printable code points as \u/\U;
// printable UTF-8 stays as it is. This is the form messages use for names and values.
std::string quote(std::string_view s);

// Why a name a person chose (a channel's, a group's, a token's label) cannot be stored, in a
// few words after "must": empty when it can. Refused everywhere: invalid UTF-8 and control
// characters (NUL, a newline, a tab, DEL, the C1 range), which no page shows and no log line
// keeps whole. A name that is one segment of an address (path_segment) also may not hold "/"
// nor be "." or "..", or it could no longer be reached by its address.
std::string name_problem(std::string_view name, bool path_segment);

// The most bytes of a peer's words (an answer, an error it sent, a token a parser failed on)
// that an error or result text carries: enough to recognise them, never a whole answer.
inline constexpr size_t kPeerTextMax = 300;
// The text cut to at most max bytes, at a character boundary, with "…" marking the cut.
std::string cut_text(std::string_view s, size_t max = kPeerTextMax);

// A duration as people read it: "0s", "250ms", "1.5µs", "1.234s", "2m3.5s", "1h0m0s".
std::string duration_text(Duration d);

// The text without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);
// ASCII lower case.
std::string to_lower(std::string_view s);
// Trimmed and lower-cased: the stored form of names.
std::string lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Splits on every occurrence of sep (an empty text gives one empty field).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Every occurrence of `what` in s replaced by `with`, read left to right in one pass over s:
// what is put in is never read again, so a `with` that holds `what` (a secret scrubbed to a
// mark that contains it) ends as surely as any other. An empty `what` changes nothing.
std::string replace_all(std::string_view s, std::string_view what, std::string_view with);

// parse_whole (number.hpp) in the form older callers use: false on anything else or overflow.
bool parse_int(std::string_view s, int64_t* out);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and those in
// `keep`, as %XX with upper-case hex digits; a blank becomes "+" when blank_as_plus is set.
std::string percent_encode(std::string_view s, std::string_view keep = "",
                           bool blank_as_plus = false);

}  // namespace kestrane::base
