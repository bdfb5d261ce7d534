// The request parser: Beast's HTTP/1.1 grammar, with the fields going straight into our
// Headers (Beast's own field container throws on a field of 64 KiB or more) and this server's
// limits and refusals decided while parsing. Included by this module's sources only.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <functional>
#include <string>

#include "platform/http/headers.hpp"

namespace kestrane::platform::http {

// Why the parser stopped a request, besides a plain syntax error (400).
enum class Refusal {
  none,
  line_too_long,    // 414
  field_too_large,  // 431
  body_too_large,   // 413
  bad_framing,      // 400: a Transfer-Encoding other than "chunked", or with Content-Length
  no_memory,        // 503: the bodies in flight already hold the server's bound
};

struct ParserLimits {
  std::size_t max_request_line = 0;
  std::size_t max_field_bytes = 0;
  std::size_t max_header_bytes = 0;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  // Takes bytes of body memory from the server's bound; false when it is spent.
  using Reserve = std::function<bool(std::size_t)>;

  RequestParser(const ParserLimits& limits, Reserve reserve);

  // Chooses the body limit once the target is known (called from the request line).
  std::function<std::size_t(std::string_view target)> body_limit_for;

  Refusal refusal = Refusal::none;
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  std::string body;
  bool expect_continue = false;
  // Body bytes taken from the server's bound; the owner gives them back.
  std::size_t reserved = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_str,
                       boost::beast::string_view target_str, int ver, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view s, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s,
                                 error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void refuse(Refusal r, error_code& ec);
  bool take(std::size_t n, error_code& ec);

  ParserLimits limits_;
  Reserve reserve_;
  std::size_t body_limit_ = 0;
  bool in_trailer_ = false;
  int te_fields_ = 0;
  bool te_chunked_ = false;
  bool has_length_ = false;
};

}  // namespace kestrane::platform::http
