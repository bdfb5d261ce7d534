/*
 * Turns URL text into owned parts and writes those parts back as text. Parsing and resolving both
 * end in from_view, so their results are normalised alike. Resolving goes through text: both URLs
 * are written out, parsed again and merged.
 */
#include "platform/http/url.hpp"

#include <boost/url.hpp>

#include "base/text.hpp"

namespace kestrane::platform::http {

namespace {

URL from_view(boost::urls::url_view u) {
  URL out;
  out.scheme = base::to_lower(u.scheme());
  out.has_authority = u.has_authority();
  if (u.has_userinfo()) out.userinfo = std::string(u.encoded_userinfo());
  std::string host(u.encoded_host_address());
  // Only a name is lowered; an IP address keeps its spelling.
  if (u.host_type() == boost::urls::host_type::name) host = base::to_lower(host);
  out.host = host;
  if (u.has_port()) out.port = std::string(u.port());
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.raw_query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace

base::Result<URL> parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r)
    return base::fail(base::ErrKind::invalid,
                      "parse " + base::quote(text) + ": " + r.error().message());
  return from_view(*r);
}

uint16_t URL::port_number() const {
  int64_t n = 0;
  // An empty or out-of-range port falls through to the scheme: "https" with port 70000 gives 443.
  if (!port.empty() && base::parse_int(port, &n) && n >= 0 && n <= 65535)
    return static_cast<uint16_t>(n);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string URL::authority() const {
  // A colon in the host marks an IPv6 address, whose brackets from_view left off.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::request_target() const {
  std::string t = path.empty() ? "/" : path;
  if (!raw_query.empty()) t += "?" + raw_query;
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
  if (!raw_query.empty()) s += "?" + raw_query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

base::Result<URL> URL::resolve_against(const URL& base_url) const {
  // The views point into these texts, which must outlive them.
  std::string base_text = base_url.string();
  std::string ref_text = string();
  auto b = boost::urls::parse_uri(base_text);
  if (!b) return base::fail(base::ErrKind::invalid, "base URL: " + b.error().message());
  auto ref = boost::urls::parse_uri_reference(ref_text);
  if (!ref) return base::fail(base::ErrKind::invalid, "reference: " + ref.error().message());
  boost::urls::url dest;
  auto rr = boost::urls::resolve(*b, *ref, dest);
  if (!rr) return base::fail(base::ErrKind::invalid, "resolve: " + rr.error().message());
  return from_view(dest);
}

}  // namespace kestrane::platform::http
