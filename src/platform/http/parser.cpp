#include "platform/http/parser.hpp"

#include <boost/beast/http/error.hpp>

#include "base/text.hpp"

namespace kestrane::platform::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(const ParserLimits& limits, Reserve reserve)
    : limits_(limits), reserve_(std::move(reserve)) {
  header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
  // The limits are ours, per mount, so Beast's own stays out of the way.
  body_limit(boost::none);
}

void RequestParser::refuse(Refusal r, error_code& ec) {
  if (refusal == Refusal::none) refusal = r;
  ec = bhttp::error::bad_value;
}

bool RequestParser::take(std::size_t n, error_code& ec) {
  if (body.size() + n > body_limit_) {
    refuse(Refusal::body_too_large, ec);
    return false;
  }
  if (reserved < body.size() + n) {
    std::size_t more = body.size() + n - reserved;
    if (!reserve_(more)) {
      refuse(Refusal::no_memory, ec);
      return false;
    }
    reserved += more;
  }
  return true;
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method_str,
                                    boost::beast::string_view target_str, int ver, error_code& ec) {
  // The method is kept even for a refused line: the refusal to a HEAD carries no body.
  method.assign(method_str.data(), std::min<std::size_t>(method_str.size(), 16));
  if (method_str.size() + target_str.size() + 10 > limits_.max_request_line) {
    refuse(Refusal::line_too_long, ec);
    return;
  }
  target.assign(target_str.data(), target_str.size());
  version = ver;
  body_limit_ = body_limit_for ? body_limit_for(target) : 0;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  if (name.size() + value.size() + 4 > limits_.max_field_bytes) {
    refuse(Refusal::field_too_large, ec);
    return;
  }
  // Trailer fields are checked for size and otherwise dropped: a handler sees the head only.
  if (in_trailer_) return;
  std::string_view n(name.data(), name.size());
  std::string_view v(value.data(), value.size());
  if (same_name(n, "Transfer-Encoding")) {
    ++te_fields_;
    te_chunked_ = base::to_lower(base::trim(v)) == "chunked";
  } else if (same_name(n, "Content-Length")) {
    has_length_ = true;
  } else if (same_name(n, "Expect")) {
    expect_continue = base::to_lower(base::trim(v)) == "100-continue";
  }
  headers.add(n, v);
}

void RequestParser::on_header_impl(error_code& ec) {
  // Anything but one plain "chunked" is a body two servers could frame two ways: the
  // request is refused rather than guessed at.
  if (te_fields_ > 0 && (te_fields_ > 1 || !te_chunked_ || has_length_ || version < 11)) {
    refuse(Refusal::bad_framing, ec);
    return;
  }
  // A declared length past the limit is refused with the head: a client that waits for
  // "100 Continue" is told at once, and sends no body that would only be thrown away.
  if (auto length = content_length(); length && *length > body_limit_) {
    refuse(Refusal::body_too_large, ec);
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  in_trailer_ = false;
  if (length) {
    if (*length > body_limit_) {
      refuse(Refusal::body_too_large, ec);
      return;
    }
    if (!take(static_cast<std::size_t>(*length), ec)) return;
    body.reserve(static_cast<std::size_t>(*length));
  }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view s, error_code& ec) {
  if (!take(s.size(), ec)) return 0;
  body.append(s.data(), s.size());
  return s.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                         error_code& ec) {
  if (size == 0) {
    in_trailer_ = true;
    return;
  }
  if (size > body_limit_ || !take(static_cast<std::size_t>(size), ec)) {
    refuse(Refusal::body_too_large, ec);
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view s,
                                              error_code& ec) {
  if (!take(s.size(), ec)) return 0;
  body.append(s.data(), s.size());
  return s.size();
}

}  // namespace kestrane::platform::http
