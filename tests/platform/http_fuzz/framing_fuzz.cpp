// libFuzzer target for the answer framing: whatever status, header names and values and body
// a handler hands over, the head is one status line, one well-formed line per kept field and
// a blank line, and a chunk frames exactly its data. A broken rule aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/framing.hpp"

namespace framing = kestrane::platform::http::framing;

namespace {

// Aborts rather than asserts, so the checks also hold in builds with NDEBUG, and libFuzzer reports
// the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

bool clean(std::string_view s) {
  // The length 3 is needed: built from the literal alone, the view would end at the NUL and leave
  // it out of the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void check_head(const std::string& head, int status, std::size_t kept) {
  check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  std::vector<std::string_view> lines;
  std::string_view rest(head);
  // Only the last CRLF goes, so each line left, the final one included, still ends with its own.
  rest.remove_suffix(2);  // the blank line's CRLF
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    check(eol != std::string_view::npos);
    lines.push_back(rest.substr(0, eol));
    rest.remove_prefix(eol + 2);
  }
  check(lines.size() == kept + 1);
  std::string_view first = lines[0];
  check(first.starts_with("HTTP/1.1 ") || first.starts_with("HTTP/1.0 "));
  // In "HTTP/1.1 200 OK" the code fills indexes 9 to 11 and a space stands at 12. A size above 13
  // demands at least one character of reason text.
  check(first.size() > 13 && first[12] == ' ' && clean(first));
  int code = std::atoi(std::string(first.substr(9, 3)).c_str());
  check(code >= 100 && code <= 999);
  // A status from 100 to 999 must come out unchanged. For one outside, such as 1200, the head only
  // has to show some three-digit code in range.
  check(status < 100 || status > 999 || code == status);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(": ");
    check(colon != std::string_view::npos);
    check(framing::valid_name(lines[i].substr(0, colon)));
    check(clean(lines[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The range passes both ends of 100 to 999 so that out-of-range statuses are tried as well.
  int status = in.ConsumeIntegralInRange<int>(-10, 1200);
  bool http10 = in.ConsumeBool();
  std::vector<framing::Field> fields;
  std::size_t kept = 0;
  std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = in.ConsumeRandomLengthString(40);
    std::string value = in.ConsumeRandomLengthString(200);
    // Counted before the name is moved away below; head must drop exactly the fields whose names
    // fail this test.
    if (framing::valid_name(name)) ++kept;
    fields.emplace_back(std::move(name), std::move(value));
  }
  check_head(framing::head(status, http10, fields), status, kept);

  std::string body = in.ConsumeRemainingBytesAsString();
  std::string out;
  framing::append_chunk(out, body);
  // A chunk of size zero would end a chunked body, so empty data must add nothing.
  if (body.empty()) {
    check(out.empty());
    return 0;
  }
  auto eol = out.find("\r\n");
  check(eol != std::string::npos && eol > 0);
  check(std::strtoull(out.substr(0, eol).c_str(), nullptr, 16) == body.size());
  check(out.compare(eol + 2, body.size(), body) == 0);
  // For "abc" the chunk is "3\r\nabc\r\n": eol is 1, and 1 + 2 + 3 + 2 gives its 8 bytes.
  check(out.size() == eol + 2 + body.size() + 2 && out.ends_with("\r\n"));
  return 0;
}
