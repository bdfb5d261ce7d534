// What the DNS check's two files share: the network side (dns.cpp) and the verdict
// (dns_judge.cpp) word record types and names the same way. Only those two include this.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kestrane::checks {

// ASCII upper case: the form type names are compared and keyed in.
inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A name without its trailing dot, if it has one.
inline std::string strip_dot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace kestrane::checks
