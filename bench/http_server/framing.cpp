// bench_http_framing: the cost of putting one small answer (status line, five header fields,
// a 13-byte body) into bytes with the server's framing, and with Beast's serializer, which
// the server would otherwise use. Prints nanoseconds per answer for each.
#include "platform/http/framing.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bhttp = boost::beast::http;
namespace framing = kestrane::platform::http::framing;

namespace {

constexpr int kRounds = 1'000'000;
const std::string kBody = "hello, world\n";

template <class F>
double ns_per(F f) {
  // Adding up the returned sizes and testing the sum once the clock has stopped gives the answers
  // a visible use, so the optimizer can't drop the work being timed.
  std::size_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) sink += f();
  auto t1 = std::chrono::steady_clock::now();
  if (sink == 0) std::puts("");
  // A total of 250 ms over the 1,000,000 rounds comes out as 250 ns.
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

std::size_t ours() {
  // Built anew on each call, date included, as beast() does, so both timings carry that cost.
  std::vector<framing::Field> fields = {
      {"X-Kestrane-Build", "0.1.0+abc"}, {"Content-Type", "text/plain"},
      {"Date", framing::http_date()},    {"Content-Length", std::to_string(kBody.size())},
      {"Cache-Control", "no-cache"},
  };
  std::string out = framing::head(200, false, fields);
  out += kBody;
  return out.size();
}

std::size_t beast() {
  // 11 is Beast's notation for HTTP/1.1.
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
  res.set("X-Kestrane-Build", "0.1.0+abc");
  res.set(bhttp::field::content_type, "text/plain");
  res.set(bhttp::field::date, framing::http_date());
  res.set(bhttp::field::cache_control, "no-cache");
  res.body() = kBody;
  // Sets Content-Length from the body, here 13, which ours() passes as a field itself.
  res.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> sr(res);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // Without this the serializer would offer the same bytes again and the loop would never
      // reach is_done().
      sr.consume(boost::asio::buffer_size(buffers));
    });
    if (ec) break;
  }
  return out.size();
}

}  // namespace

int main() {
  double a = ns_per(ours);
  double b = ns_per(beast);
  // The ratio is Beast's time over the framing's: 200 ns against 500 ns prints 2.50.
  std::printf("framing: %.0f ns per answer\nbeast:   %.0f ns per answer\nratio:   %.2f\n", a, b,
              b / a);
  return 0;
}
