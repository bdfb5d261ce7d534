#include "platform/http/content.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace kestrane::platform::http {

namespace {

bool parse_range_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// One byte range of a "Range: bytes=..." header over a body of size bytes.
struct byte_range {
  enum { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0;
};

// A header that is absent, malformed or names several ranges gets the whole body.
byte_range range_of(std::string_view header, std::uint64_t size) {
  byte_range r;
  if (!header.starts_with("bytes=")) return r;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return r;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return r;
  const std::string_view a = header.substr(0, dash), b = header.substr(dash + 1);
  std::uint64_t from = 0, to = 0;
  if (a.empty()) {
    if (!parse_range_number(b, to)) return r;
    if (to == 0 || size == 0) return {byte_range::unsatisfiable};
    r.first = size - std::min(to, size);
    r.last = size - 1;
  } else {
    if (!parse_range_number(a, from)) return r;
    if (b.empty()) {
      to = size == 0 ? 0 : size - 1;
    } else if (!parse_range_number(b, to) || to < from) {
      return r;
    }
    if (from >= size) return {byte_range::unsatisfiable};
    r.first = from;
    r.last = std::min(to, size - 1);
  }
  r.kind = byte_range::part;
  return r;
}

// Whether the Range of a request with this If-Range may be served: without If-Range, or when
// it names the answer's strong tag exactly. A weak tag never matches, and a date cannot, since
// the answer has no Last-Modified to compare it with.
bool if_range_holds(std::string_view if_range, std::string_view etag) {
  if (if_range.empty()) return true;
  if (etag.empty() || etag.starts_with("W/")) return false;
  const std::size_t first = if_range.find_first_not_of(" \t");
  const std::size_t last = if_range.find_last_not_of(" \t");
  return first != std::string_view::npos && if_range.substr(first, last - first + 1) == etag;
}

// An entity tag with the blanks around it taken off.
std::string_view trimmed_tag(std::string_view tag) {
  const std::size_t first = tag.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return tag.substr(first, tag.find_last_not_of(" \t") - first + 1);
}

// Whether a precondition's list, sent in one header line or several (which are one list),
// names the answer's tag: "*" names any. Compared weakly (a "W/" on either side ignored), as
// a cache revalidating its copy sends If-None-Match, or strongly (a weak tag never matches),
// as If-Match asks.
bool list_names(const std::vector<std::string_view>& lines, std::string_view etag, bool weak) {
  const auto opaque = [weak](std::string_view tag) {
    tag = trimmed_tag(tag);
    if (tag.starts_with("W/")) return weak ? tag.substr(2) : std::string_view();
    return tag;
  };
  const std::string_view mine = opaque(etag);
  for (std::string_view rest : lines) {
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view tag = trimmed_tag(rest.substr(0, comma));
      if (tag == "*") return true;
      if (!mine.empty() && opaque(tag) == mine) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

void serve_bytes(ResponseWriter& w, const Request& r, std::shared_ptr<const std::string> bytes,
                 std::string_view etag) {
  auto& h = w.headers();
  h.set("Accept-Ranges", "bytes");
  if (!etag.empty()) h.set("ETag", etag);
  // A client that asks for these bytes only if they are the ones it names is told they are
  // not, and gets none.
  if (const auto match = r.headers().values("If-Match");
      !match.empty() && !list_names(match, etag, false)) {
    w.write_header(412);
    return;
  }
  // The client holds these very bytes: it is told so, without them.
  if (!etag.empty() && list_names(r.headers().values("If-None-Match"), etag, true)) {
    w.write_header(304);
    return;
  }
  const std::uint64_t size = bytes ? bytes->size() : 0;
  const byte_range range =
      if_range_holds(r.header("If-Range"), etag) ? range_of(r.header("Range"), size) : byte_range{};
  if (range.kind == byte_range::unsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    w.write_header(416);
    return;
  }
  if (range.kind == byte_range::part) {
    h.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                               std::to_string(range.last) + "/" + std::to_string(size));
    w.write_header(206);
    w.write(std::string_view(*bytes).substr(range.first, range.last - range.first + 1));
    return;
  }
  w.write_header(200);
  w.write_shared(std::move(bytes));
}

}  // namespace kestrane::platform::http
