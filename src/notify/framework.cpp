/*
 * Turns a channel kind and its JSON text into a Notifier, and holds the message, urgency and error
 * rules the channels share. New checks the kind, lets Fields parse the text against keys_of(kind),
 * then passes the reader to that kind's constructor, which pulls out typed values and tests them.
 * Failures travel back as Result values, and the first one ends the build. The kinds are named in
 * Kinds, keys_of and the dispatch in New, so these three must change together.
 */
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.hpp"
#include "notify/internal.hpp"

namespace kestrane::notify {

using base::Result;

std::string Message::Head() const { return Kind == "test" ? "[TEST] " + Title : Title; }

// The result ends with a line feed even when only the title is present: title "Disk full" with the
// line "90 %" gives "Disk full\n90 %\n".
std::string Message::Text() const {
  std::string out = Head() + "\n";
  for (const auto& l : Lines) out += l + "\n";
  if (!URL.empty()) out += URL + "\n";
  for (const auto& l : Links) out += l.Text + ": " + l.URL + "\n";
  return out;
}

const std::vector<std::string>& UrgencyKeys() {
  // A function-local static is built once, even under concurrent first calls, and the returned
  // reference stays valid while the program runs.
  static const std::vector<std::string> keys = {"critical", "down",     "warning",
                                                "info",     "recovery", "test"};
  return keys;
}

const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> kinds = {"discord", "matrix",  "mattermost",
                                                 "email",   "webhook", "ntfy"};
  return kinds;
}

// The order decides: kind "recovery" with severity "critical" is still "recovery", and kind
// "closed" with severity "ok" becomes "recovery" through its severity. An empty or unknown
// severity falls to "warning".
std::string UrgencyKey(std::string_view kind, std::string_view severity) {
  if (kind == "test") return "test";
  if (kind == "recovery") return "recovery";
  if (severity == "ok") return "recovery";
  if (severity == "down" || severity == "info" || severity == "warning" || severity == "critical") {
    return std::string(severity);
  }
  return "warning";
}

int DefaultUrgency(std::string_view key) {
  // The transparent comparator std::less<> lets find take the string_view without building a
  // string.
  static const std::map<std::string, int, std::less<>> defaults = {
      {"critical", 5}, {"down", 4}, {"warning", 3}, {"info", 2}, {"recovery", 2}, {"test", 5}};
  auto it = defaults.find(key);
  return it == defaults.end() ? 3 : it->second;
}

bool ValidUrgency(int level) { return level >= 1 && level <= 5; }

int Level(const Urgency& u, std::string_view kind, std::string_view severity) {
  std::string key = UrgencyKey(kind, severity);
  auto it = u.find(key);
  // An override outside 1..5 is passed over rather than clamped: a "down" entry of 9 gives the
  // default 4.
  if (it != u.end() && ValidUrgency(it->second)) return it->second;
  return DefaultUrgency(key);
}

// The field's initial 0 lies outside the scale, so a message nobody set a level on is derived:
// kind "open" with severity "down" gives 4.
int urgencyOf(const Message& m) {
  if (ValidUrgency(m.Urgency)) return m.Urgency;
  return DefaultUrgency(UrgencyKey(m.Kind, m.Severity));
}

std::string joinKeys() { return base::join(UrgencyKeys(), ", "); }

// Recovery is tested before severity, so a recovery that still carries "critical" shows the check
// mark. Kind "test" has no symbol of its own and follows its severity.
std::string emoji(std::string_view kind, std::string_view severity) {
  if (kind == "recovery" || severity == "ok") return "\u2705";
  if (severity == "critical") return "\U0001F6A8";
  if (severity == "down") return "\U0001F534";
  if (severity == "warning") return "\U0001F7E0";
  return "\u2139\uFE0F";
}

namespace {

// Where a URL starts at i: "http://" or "https://".
bool url_at(std::string_view t, size_t i) {
  // substr shortens itself at the end of the text but throws when i is past it, so i must be a
  // position inside the text, as find returns it. The match is case-sensitive.
  return t.substr(i, 7) == "http://" || t.substr(i, 8) == "https://";
}

}  // namespace

base::Error scrub(const base::Error& err) {
  const std::string& t = err.message();
  std::string out;
  bool changed = false;
  size_t i = 0;
  while (i < t.size()) {
    size_t at = t.find("http", i);
    if (at == std::string::npos) break;
    if (!url_at(t, at)) {
      // A bare "http", as in "http2 error", is kept, and the search resumes after it; without
      // moving i the loop would find the same place again.
      out.append(t, i, at + 4 - i);
      i = at + 4;
      continue;
    }
    out.append(t, i, at - i);
    size_t end;
    if (at > 0 && t[at - 1] == '"') {
      // A quoted URL goes with its closing quote, which cannot occur inside it unescaped.
      end = t.find('"', at);
      end = end == std::string::npos ? t.size() : end + 1;
    } else {
      end = t.find_first_of(" \t\r\n\"'", at);
      if (end == std::string::npos) end = t.size();
    }
    out += "<url>";
    changed = true;
    i = end;
  }
  if (!changed) return err;
  // What follows the last match is copied here, since the loop stops as soon as no "http" is left.
  if (i < t.size()) out.append(t, i);
  return err.with_message(std::move(out));
}

namespace detail {

using nlohmann::json;

// Keeping the JSON value behind this struct spares internal.hpp the nlohmann include.
struct Fields::Doc {
  json obj;
};

Fields::Fields(std::unique_ptr<Doc> d) : d_(std::move(d)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Doc to
// delete it. A moved-from Fields holds a null pointer and must not be read.
Fields::~Fields() = default;
Fields::Fields(Fields&&) noexcept = default;
Fields& Fields::operator=(Fields&&) noexcept = default;

namespace {

base::Error config_error(std::string what) {
  return base::Error(base::ErrKind::invalid, "configuration: " + what);
}

const char* type_word(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The type refusal names the key and the value's JSON type, never the value.
base::Error type_error(const std::string& key, const json& v, std::string_view want) {
  return config_error("cannot use " + std::string(type_word(v)) + " as " + std::string(want) +
                      " in field " + base::quote(key));
}

}  // namespace

// The reader is returned only for an object whose keys are all in known, so a misspelt setting
// fails here instead of being silently ignored.
Result<Fields> Fields::parse(std::string_view text, std::vector<std::string> known) {
  auto doc = std::make_unique<Doc>();
  try {
    // Only the first value is read; what follows it is not examined.
    std::istringstream in{std::string(text)};
    in >> doc->obj;
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the bytes it read: only the position is kept.
    return base::fail(config_error("invalid JSON at byte " + std::to_string(e.byte)));
  } catch (const std::exception&) {
    // This catches the library's other exceptions, such as the one for a number too large for a
    // double. It must stand after parse_error, which is also a std::exception.
    return base::fail(config_error("invalid JSON"));
  }
  // The test comes before the key loop because items() on an array would yield its indexes as
  // keys.
  if (!doc->obj.is_object()) {
    return base::fail(config_error("cannot use " + std::string(type_word(doc->obj)) +
                                   " as the channel's settings object"));
  }
  for (const auto& [k, v] : doc->obj.items()) {
    bool ok = false;
    for (const auto& name : known) ok = ok || name == k;
    if (!ok) return base::fail(config_error("unknown field " + base::quote(k)));
  }
  return Fields(std::move(doc));
}

// A missing or null key succeeds and leaves *out as it was, so the caller's initial value serves
// as the default. An empty string is accepted; refusing it is left to the kind's constructor.
Result<void> Fields::str(const std::string& key, std::string* out) const {
  auto it = d_->obj.find(key);
  if (it == d_->obj.end() || it->is_null()) return base::ok();
  if (!it->is_string()) return base::fail(type_error(key, *it, "string"));
  *out = it->get<std::string>();
  return base::ok();
}

// The parser stores 5 as unsigned and -5 as signed, so both forms are handled. A number written
// with a fraction, even 3.0, is a float and is refused.
Result<void> Fields::integer(const std::string& key, int64_t* out) const {
  auto it = d_->obj.find(key);
  if (it == d_->obj.end() || it->is_null()) return base::ok();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // Values above INT64_MAX, from 9223372036854775808 on, are refused because the cast below
    // would turn them negative.
    if (u > static_cast<uint64_t>(INT64_MAX)) return base::fail(type_error(key, *it, "int"));
    *out = static_cast<int64_t>(u);
    return base::ok();
  }
  if (!it->is_number_integer()) return base::fail(type_error(key, *it, "int"));
  *out = it->get<int64_t>();
  return base::ok();
}

// The list is replaced, not extended. If an element is not a string, *out keeps the elements
// before it, so a caller must not use it after an error.
Result<void> Fields::strings(const std::string& key, std::vector<std::string>* out) const {
  auto it = d_->obj.find(key);
  if (it == d_->obj.end() || it->is_null()) return base::ok();
  if (!it->is_array()) return base::fail(type_error(key, *it, "list of strings"));
  out->clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return base::fail(type_error(key, v, "string"));
    out->push_back(v.get<std::string>());
  }
  return base::ok();
}

Result<void> Fields::object(const std::string& key, Headers* out) const {
  auto it = d_->obj.find(key);
  if (it == d_->obj.end() || it->is_null()) return base::ok();
  if (!it->is_object()) return base::fail(type_error(key, *it, "object of strings"));
  out->clear();
  for (const auto& [k, v] : it->items()) {
    // The error names the outer key, not the entry inside the object that has the wrong type.
    if (!v.is_string()) return base::fail(type_error(key, v, "string"));
    out->emplace_back(k, v.get<std::string>());
  }
  return base::ok();
}

// A setting must be listed here before a constructor can receive it, as parse refuses keys outside
// the list. An unknown kind gets an empty list.
const std::vector<std::string>& keys_of(std::string_view kind) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> keys = {
      {"discord", {"webhook", "username", "mention", "mention_from"}},
      {"matrix", {"server", "token", "room"}},
      {"mattermost", {"webhook", "channel", "username"}},
      {"email", {"to", "subject", "smtp", "from", "user", "password"}},
      {"webhook", {"url", "secret", "headers"}},
      {"ntfy", {"server", "topic", "token", "priority"}},
  };
  static const std::vector<std::string> none;
  auto it = keys.find(kind);
  return it == keys.end() ? none : it->second;
}

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace detail

Result<std::unique_ptr<Notifier>> New(std::string_view kind, std::string_view config,
                                      const Mail& mail, Client client) {
  bool known = false;
  for (const auto& k : Kinds()) known = known || k == kind;
  if (!known) {
    return base::fail(base::ErrKind::invalid, "unknown channel kind " + base::quote(kind) +
                                                  " (known: " + base::join(Kinds(), ", ") + ")");
  }
  if (config.empty()) return base::fail(base::ErrKind::invalid, "empty configuration");
  auto f = detail::Fields::parse(config, detail::keys_of(kind));
  if (!f) return base::fail(f.error());
  if (kind == "discord") return detail::new_discord(*f, std::move(client));
  if (kind == "matrix") return detail::new_matrix(*f, std::move(client));
  if (kind == "mattermost") return detail::new_mattermost(*f, std::move(client));
  if (kind == "email") return detail::new_email(*f, mail, std::move(client));
  if (kind == "webhook") return detail::new_webhook(*f, std::move(client));
  // Only "ntfy" is left here, as the kind is known and the other five have returned. A kind added
  // to Kinds without a branch above would be built as ntfy.
  return detail::new_ntfy(*f, std::move(client));
}

}  // namespace kestrane::notify
