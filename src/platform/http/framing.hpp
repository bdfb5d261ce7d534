// The bytes of an answer's head and of chunked framing.
//
// This file depends on the standard library only, so that the fuzz target under
// tests/platform/http_fuzz builds it alone with clang. Whatever a handler puts in a header, no
// CR, LF or NUL reaches the wire: a field whose name is not a token is dropped, and those bytes
// in a value become blanks. Every function is safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::platform::http::framing {

using Field = std::pair<std::string, std::string>;

// The reason phrase of a status ("Not Found"), "" for an unknown one.
std::string_view reason(int status);
// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
bool body_allowed(int status);
// Whether a header name is a token (letters, digits and !#$%&'*+-.^_`|~).
bool valid_name(std::string_view name);

// "HTTP/1.1 404 Not Found\r\n"; an unknown status gets "status code N" as its reason.
void append_status_line(std::string& out, int status, bool http10);
// "Name: value\r\n", or nothing when the name is not a token.
void append_field(std::string& out, std::string_view name, std::string_view value);
// The status line, the fields and the blank line that ends the head.
std::string head(int status, bool http10, const std::vector<Field>& fields);
// One chunk ("1a\r\n" data "\r\n"); nothing for empty data, which would end the body.
void append_chunk(std::string& out, std::string_view data);
// The last chunk of a chunked body, without trailers.
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

// The Date field's text for now, recomputed at most once a second per thread.
const std::string& http_date();

}  // namespace kestrane::platform::http::framing
