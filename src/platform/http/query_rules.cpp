/*
 * Checks a request's decoded query against a route's rules and words the refusal of the first
 * value that fails. queryProblem takes the rules in order and asks reads about the parameter's
 * values; want builds its sentence once a value has been refused. Both switch on the rule's kind,
 * so a change to what reads accepts has to show in what want says. Nothing here keeps state
 * between calls.
 */
#include "platform/http/query_rules.hpp"

#include "base/number.hpp"
#include "base/text.hpp"

namespace kestrane::platform::http {

namespace {

// The first three words are those flagTrue takes as true: a new word for true has to go into both,
// or it would pass the check and then read as false.
bool isFlag(std::string_view v) {
  const std::string low = base::to_lower(v);
  return low == "1" || low == "true" || low == "yes" || low == "0" || low == "false" || low == "no";
}

// The comparison is exact, so case counts here, unlike for flags.
bool isChoice(std::string_view v, std::string_view words) {
  for (const std::string& w : base::split(words, "|")) {
    if (w == v) return true;
  }
  return false;
}

// Digits past the 64-bit range, with an optional sign: a whole number still, beyond any bound.
std::optional<bool> beyondRange(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // A lone sign leaves no digits and is no number.
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return negative;
}

bool reads(const QueryRule& rule, std::string_view v) {
  switch (rule.kind) {
    case QueryRule::Kind::whole: {
      if (const auto n = base::parse_whole(v)) return *n >= rule.min && *n <= rule.max;
      // A rule without a bound on that side takes any size there (a page is cut, a time held).
      const auto negative = beyondRange(v);
      if (!negative) return false;
      // With min 1 and max left open, "99999999999999999999" passes and "-99999999999999999999" is
      // refused.
      return *negative ? rule.min == std::numeric_limits<std::int64_t>::min()
                       : rule.max == std::numeric_limits<std::int64_t>::max();
    }
    case QueryRule::Kind::flag:
      return isFlag(v);
    case QueryRule::Kind::choice:
      return isChoice(v, rule.allowed);
    case QueryRule::Kind::custom:
      // A custom rule without a function refuses every value that gets here.
      return rule.reads != nullptr && rule.reads(v);
  }
  return false;
}

// "a|b|c" as "a, b or c".
std::string wordList(std::string_view words) {
  const std::vector<std::string> ws = base::split(words, "|");
  std::string out;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    if (i > 0) out += i + 1 == ws.size() ? " or " : ", ";
    out += ws[i];
  }
  return out;
}

std::string want(const QueryRule& rule) {
  switch (rule.kind) {
    case QueryRule::Kind::whole:
      if (rule.min == std::numeric_limits<std::int64_t>::min() &&
          rule.max == std::numeric_limits<std::int64_t>::max()) {
        return "a whole number";
      }
      if (rule.max == std::numeric_limits<std::int64_t>::max()) {
        return "a whole number of " + std::to_string(rule.min) + " or more";
      }
      return "a whole number from " + std::to_string(rule.min) + " to " + std::to_string(rule.max);
    case QueryRule::Kind::flag:
      return "1, true, yes, 0, false or no";
    case QueryRule::Kind::choice:
      return "one of " + wordList(rule.allowed);
    case QueryRule::Kind::custom:
      return std::string(rule.allowed);
  }
  return {};
}

}  // namespace

bool flagTrue(std::string_view value) {
  const std::string low = base::to_lower(value);
  return low == "1" || low == "true" || low == "yes";
}

std::optional<std::string> queryProblem(const Request& r, std::span<const QueryRule> rules) {
  const Values& q = r.query();
  for (const QueryRule& rule : rules) {
    for (const std::string& v : q.all(rule.name)) {
      // Repeats are checked too: "limit=5&limit=x" is refused for its x, though get() would give
      // the 5.
      if (v.empty() || reads(rule, v)) continue;
      std::string msg = std::string(rule.name) + ": must be " + want(rule);
      if (!rule.note.empty()) msg += " (" + std::string(rule.note) + ")";
      return msg;
    }
  }
  return std::nullopt;
}

}  // namespace kestrane::platform::http
