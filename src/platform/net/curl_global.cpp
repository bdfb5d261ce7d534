/*
 * A once flag makes concurrent first callers wait until libcurl's global set-up has finished.
 */
#include "platform/net/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace kestrane::platform::net {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kestrane::platform::net
