// One fuzz input for the template engine: parse it as a file, build the set, and render it
// over data that carries markers which must never come out unescaped. Shared by the
// libFuzzer target (tests/fuzz/template.cpp) and the fixed-seed test in test_platform.
#pragma once

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/template/template.hpp"

namespace kestrane::platform::tmpl::fuzz {

// A value that would open markup, end an attribute or a string anywhere it landed raw.
inline constexpr std::string_view kPayload = "<zzxss>\"zzq'zzs javascript:zzj";

inline const nlohmann::json& data() {
  static const nlohmann::json d = {{"a", std::string(kPayload)},
                                   {"b", 0},
                                   {"l", {std::string(kPayload), 1, nullptr}},
                                   {"m", {{"k", std::string(kPayload)}, {"n", {{"k", 2}}}}}};
  return d;
}

inline size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Returns false when the output shows a marker unescaped (a fuzz target aborts on it).
inline bool one(std::string_view input) {
  FuncMap funcs;
  funcs["up"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                       return Value(nlohmann::json(a[0].json().dump(
                           -1, ' ', false, nlohmann::json::error_handler_t::replace)));
                     },
                     1, 1};
  Builder b("f", std::move(funcs));
  if (!b.parse("f.html", input)) return true;
  auto set = b.build();
  if (!set) return true;
  // A template that calls templates from several places may branch out exponentially; the
  // engine bounds call depth, not breadth, so such inputs are only parsed.
  if (count(input, "template") + count(input, "block") > 1) return true;
  auto out = set->render("f", data());
  if (!out) return true;
  // The markers may only appear as the input itself wrote them.
  for (std::string_view m : {"<zzxss", "\"zzq", "'zzs"}) {
    if (count(*out, m) > count(input, m)) return false;
  }
  return true;
}

}  // namespace kestrane::platform::tmpl::fuzz
