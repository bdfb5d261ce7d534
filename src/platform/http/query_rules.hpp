// What the query parameters of one route may hold, checked before the route's handler reads
// them: a parameter that is present with a value its rule refuses is answered 400 with one
// sentence naming it and what it may be ("limit: must be a whole number of 1 or more"), where
// it would otherwise fall back to a default unseen. An absent parameter, or one given with an
// empty value, keeps its default; a parameter no rule names is not looked at.
//
// Rules are plain constant data; queryProblem is a pure function of the request and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace kestrane::platform::http {

struct QueryRule {
  enum class Kind {
    whole,   // a decimal whole number (an optional sign, then digits) within [min, max]
    flag,    // 1, true, yes, 0, false or no, in any case
    choice,  // one of the words of `allowed`, separated by "|"
    custom,  // whatever `reads` accepts; `allowed` says what that is, in words
  };
  std::string_view name;
  Kind kind = Kind::whole;
  std::int64_t min = 0;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::string_view allowed;
  bool (*reads)(std::string_view) = nullptr;
  // Words added after the refusal in brackets: what happens to a value past a bound that is
  // cut rather than refused ("a larger page is cut to 1000").
  std::string_view note;
};

// A whole number from min up to max (the largest 64-bit number: no upper bound).
constexpr QueryRule wholeParam(std::string_view name, std::int64_t min,
                               std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                               std::string_view note = {}) {
  return QueryRule{name, QueryRule::Kind::whole, min, max, {}, nullptr, note};
}
constexpr QueryRule flagParam(std::string_view name) {
  return QueryRule{name, QueryRule::Kind::flag, 0, 0, {}, nullptr, {}};
}
constexpr QueryRule choiceParam(std::string_view name, std::string_view words) {
  return QueryRule{name, QueryRule::Kind::choice, 0, 0, words, nullptr, {}};
}
constexpr QueryRule customParam(std::string_view name, bool (*reads)(std::string_view),
                                std::string_view want) {
  return QueryRule{name, QueryRule::Kind::custom, 0, 0, want, reads, {}};
}

// Whether a flag's value reads as true: "1", "true" or "yes" in any case.
bool flagTrue(std::string_view value);

// The refusal of the first value that a rule refuses (every value of a repeated parameter is
// looked at, in the rules' order): "<name>: must be …". Nothing when all read.
std::optional<std::string> queryProblem(const Request& r, std::span<const QueryRule> rules);

}  // namespace kestrane::platform::http
