/*
 * Converts international host names to ASCII through libidn2, alone or within a URL, and masks
 * passwords in URLs. ascii_url() parses the URL and hands only its host to ascii_host(), passing a
 * fault on; text already in ASCII skips both parser and library. redacted_url() searches the raw
 * text instead, so it does not depend on the URL parsing.
 */
#include "platform/net/idna.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

#include "platform/url/url.hpp"

namespace kestrane::platform::net {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

NetResult<std::string> ascii_host(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
  // The copy supplies the terminating NUL that the library needs and a string_view does not
  // promise.
  std::string in(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    std::free(out);
    return fault(FaultKind::name,
                 "lookup " + in + ": invalid international name: " + idn2_strerror(rc));
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

NetResult<std::string> ascii_url(const std::string& text) {
  if (is_ascii(text)) return text;
  auto u = url::parse(text);
  // A URL that does not parse is left for the caller's own reading to report.
  if (!u || is_ascii(u->host)) return text;
  auto ascii = ascii_host(u->host);
  if (!ascii) return std::unexpected(ascii.error());
  u->host = *ascii;
  return u->string();
}

std::string redacted_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t auth_start = sep + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The last @ ends the user-info and the first colon ends the user name, so the authority
  // bob:a@b:c@host becomes bob:***@host.
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace kestrane::platform::net
