#include "platform/net/idna.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kestrane::platform::net {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

NetResult<std::string> ascii_host(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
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

NetResult<std::string> ascii_url(const std::string& url) {
  if (is_ascii(url)) return url;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;  // the caller's own parser reports what is wrong with it
  }
  char* raw = nullptr;
  std::string host;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK && raw) host = raw;
  curl_free(raw);
  if (is_ascii(host)) return url;
  auto ascii = ascii_host(host);
  if (!ascii) return std::unexpected(ascii.error());
  if (curl_url_set(u.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) {
    return fault(FaultKind::name, "lookup " + host + ": invalid international name");
  }
  raw = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK && raw) out = raw;
  curl_free(raw);
  if (out.empty()) return url;
  return out;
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
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace kestrane::platform::net
