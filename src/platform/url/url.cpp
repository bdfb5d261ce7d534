#include "platform/url/url.hpp"

#include <boost/url.hpp>

#include "base/text.hpp"

namespace kestrane::platform::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The text as the grammar can read it: bytes outside ASCII become their percent escapes (a
// browser sends them so too), and in a relative reference so do spaces, as a redirect's
// Location is commonly written with them. Everything else is left for the grammar to judge.
std::string escaped(std::string_view text, bool spaces) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (spaces && b == ' ')) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool has_scheme(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return s.find_first_of("/?#") > colon;
}

// RFC 3986 section 5.2.4 on an encoded path: "." and ".." segments removed, never climbing
// above the root. The library's own resolution leaves some of them in place.
std::string without_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

base::Result<URL> from_view(boost::urls::url_view u, std::string_view text) {
  URL out;
  out.scheme = base::to_lower(u.scheme());
  out.has_authority = u.has_authority();
  if (u.has_userinfo()) out.userinfo = std::string(u.encoded_userinfo());
  out.host = u.host_address();
  if (u.host_type() == boost::urls::host_type::name) out.host = base::to_lower(out.host);
  if (u.has_port()) out.port = std::string(u.port());
  int64_t port = 0;
  if (!out.port.empty() &&
      (out.port.size() > 5 || !base::parse_int(out.port, &port) || port > 65535)) {
    return base::fail(base::ErrKind::invalid, "parse " + base::quote(text) + ": invalid port");
  }
  out.path = std::string(u.encoded_path());
  // After an authority the path is empty or starts with "/" ("http://h:port/" is no URL,
  // though the library reads "port/" as its path).
  if (out.has_authority && !out.path.empty() && out.path[0] != '/') {
    return base::fail(base::ErrKind::invalid, "parse " + base::quote(text) + ": invalid port");
  }
  out.has_query = u.has_query();
  if (out.has_query) out.raw_query = std::string(u.encoded_query());
  out.has_fragment = u.has_fragment();
  if (out.has_fragment) out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace

base::Result<URL> parse(std::string_view text) {
  std::string s = escaped(text, false);
  auto r = boost::urls::parse_uri_reference(s);
  if (!r) {
    return base::fail(base::ErrKind::invalid,
                      "parse " + base::quote(text) + ": " + r.error().message());
  }
  return from_view(*r, text);
}

uint16_t URL::port_number() const {
  int64_t n = 0;
  if (!port.empty() && base::parse_int(port, &n) && n >= 0 && n <= 65535) {
    return static_cast<uint16_t>(n);
  }
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string URL::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::request_target() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) t += "?" + raw_query;
  return t;
}

std::string URL::string() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (has_authority) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += authority();
  }
  s += path;
  if (has_query) s += "?" + raw_query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

base::Result<URL> URL::resolve(std::string_view ref) const {
  auto target = url::resolve(string(), ref);
  if (!target) return base::fail(target.error());
  return parse(*target);
}

base::Result<std::string> resolve(std::string_view base_text, std::string_view ref_text) {
  // The views point into these texts, which must outlive them.
  std::string b_text = escaped(base_text, false);
  std::string r_text = escaped(ref_text, !has_scheme(ref_text));
  auto b = boost::urls::parse_uri(b_text);
  if (!b) return base::fail(base::ErrKind::invalid, "base URL: " + b.error().message());
  auto ref = boost::urls::parse_uri_reference(r_text);
  if (!ref) {
    return base::fail(base::ErrKind::invalid,
                      "parse " + base::quote(ref_text) + ": " + ref.error().message());
  }
  boost::urls::url dest;
  auto rr = boost::urls::resolve(*b, *ref, dest);
  if (!rr) return base::fail(base::ErrKind::invalid, "resolve: " + rr.error().message());
  // Written back from the encoded parts; the path without dot segments, and "/" for an empty
  // one after a host, as a request would send it.
  std::string out = base::to_lower(dest.scheme()) + ":";
  std::string path(dest.encoded_path());
  if (dest.has_authority()) {
    out += "//" + std::string(dest.encoded_authority());
    path = without_dot_segments(path);
    if (path.empty()) path = "/";
  } else if (path.starts_with("/")) {
    path = without_dot_segments(path);
  }
  out += path;
  if (dest.has_query()) out += "?" + std::string(dest.encoded_query());
  if (dest.has_fragment()) out += "#" + std::string(dest.encoded_fragment());
  return out;
}

}  // namespace kestrane::platform::url
