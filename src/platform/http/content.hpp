// Serving bytes held in memory (the console's static files) with byte ranges.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kestrane::platform::http {

// Answers r with bytes: 200 with the whole body, 206 with the one range a "Range: bytes=..."
// header asks for (with its Content-Range), or 416 when that range starts past the end. A
// Range that is malformed or names several ranges is ignored: a server may always send the
// whole. The answer carries "Accept-Ranges: bytes" and, when etag is given (a strong entity
// tag with its quotes), ETag. A Range sent with an If-Range that is not that tag (another tag,
// a weak one, or a date: these answers carry no Last-Modified) is ignored too, so a client
// holding an older copy gets the whole current one rather than a piece of it to splice into
// the wrong bytes. An If-Match that names neither the tag nor "*" is answered 412; an
// If-None-Match naming the tag (or "*") is answered 304 without a body, before any Range is
// looked at. Either list may come in several header lines. The caller sets the other headers
// (Content-Type, Cache-Control) first.
void serve_bytes(ResponseWriter& w, const Request& r, std::shared_ptr<const std::string> bytes,
                 std::string_view etag = {});

}  // namespace kestrane::platform::http
