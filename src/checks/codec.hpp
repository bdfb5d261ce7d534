// JSON forms of the checks' records: strict decoding of the parameter records (unknown keys
// and wrong types refused) and the result record as the store and the API write it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "checks/http.hpp"
#include "checks/result.hpp"
#include "checks/tls.hpp"

namespace kestrane::checks {

// Errors are of kind invalid and name the offending key.
base::Result<HTTPParams> DecodeHTTPParams(std::string_view json_text);
base::Result<TLSParams> DecodeTLSParams(std::string_view json_text);

// The result as JSON: keys in the record's order, empty optional fields left out, durations
// in nanoseconds, the time in RFC 3339; Host, RetryAfter and Problems are not written.
std::string ResultJSON(const Result& r);

}  // namespace kestrane::checks
