// The DNS history page: what a site's name answered at any instant, and every change of those
// answers, newest first. It rests on the snapshots the DNS check writes each time a domain's
// record set changes: the state at a moment is the snapshot written last before it.
//
// The change list is bounded by a time (`before`, or the picked state's position), never by
// an offset, so a name with a long history costs the same as one with a short one.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/number.hpp"
#include "base/zone.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The display order for record types. orderedTypes walks this list first and puts types missing
// from it behind, sorted by name, so a new type still shows without being added here.
constexpr std::array<std::string_view, 12> kTypeOrder = {"SOA", "NS",   "NS@parent", "DS@parent",
                                                         "A",   "AAAA", "CNAME",     "MX",
                                                         "TXT", "CAA",  "DS",        "DNSKEY"};
// Rows of the change list; one snapshot more is read to tell whether older rows exist.
constexpr int kChangeRows = 100;
// Newer states shown above a picked one.
constexpr int kAbove = 5;

bool holds(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Returns a reference either into the map or to one shared empty list, so a missing type reads
// like a type without values. The map has to outlive the reference.
const std::vector<std::string>& values_of(const dnsRecords& m, std::string_view type) {
  static const std::vector<std::string> kNone;
  const auto it = m.find(type);
  return it == m.end() ? kNone : it->second;
}

// Fixed-width digits at s[at, at+n); -1 when any is not a digit.
int digits_at(std::string_view s, std::size_t at, std::size_t n) {
  // There is no length check here: the caller must make sure that at + n stays within the text.
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD", optionally followed by "THH:MM" and ":SS", in the process's zone.
std::optional<base::Time> local_picked(std::string_view s) {
  // Only these three lengths pass, and the check comes before any indexing, so the fixed positions
  // read below exist. "2024-03-05T07:30" has 16 characters.
  if (s.size() != 10 && s.size() != 16 && s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = digits_at(s, 0, 4), mo = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
  // The -1 for a bad digit has to be caught before the casts to unsigned below, which would turn
  // it into a huge number.
  if (y < base::kFirstYear || y > base::kLastYear || mo < 0 || d < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                         std::chrono::day(unsigned(d))};
  // Refuses dates that have the right form but do not exist, such as 2023-02-30 or month 13.
  if (!date.ok()) return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  // Parts that are not given stay zero, so a bare date means midnight at its start.
  if (s.size() >= 16) {
    if (s[10] != 'T' || s[13] != ':') return std::nullopt;
    h = digits_at(s, 11, 2);
    mi = digits_at(s, 14, 2);
    if (h < 0 || h > 23 || mi < 0 || mi > 59) return std::nullopt;
  }
  if (s.size() == 19) {
    if (s[16] != ':') return std::nullopt;
    sec = digits_at(s, 17, 2);
    if (sec < 0 || sec > 59) return std::nullopt;
  }
  return base::local_instant(
      date, std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec));
}

// Unix seconds of a query value, inside the clock's range; none for anything else.
std::optional<base::Time> unix_param(std::string_view s) {
  const auto n = base::parse_whole(s);
  if (!n) return std::nullopt;
  return base::time_of(*n, 0, base::Beyond::hold);
}

json snapshot_stamp(const store::Snapshot& s) {
  return json{{"id", s.ID}, {"ts", base::json_time_local(s.TS)}};
}

// Sets two states side by side, type by type. With values {a, b} then and {b, c} in the newest, a
// is listed as gone, b as still there, and c appears under Since.
json types_data(const dnsRecords& then, const dnsRecords& newest) {
  json out = json::array();
  const std::array<dnsRecords, 2> both = {then, newest};
  for (const std::string& type : orderedTypes(both)) {
    const auto& was = values_of(then, type);
    const auto& is = values_of(newest, type);
    json vals = json::array();
    for (const std::string& v : was) vals.push_back(json{{"Value", v}, {"Gone", !holds(is, v)}});
    json since = json::array();
    for (const std::string& v : is) {
      if (!holds(was, v)) since.push_back(v);
    }
    out.push_back(json{{"Type", type}, {"Then", std::move(vals)}, {"Since", std::move(since)}});
  }
  return out;
}

}  // namespace

// Never reports an error: text that is nested too deeply, cannot be parsed or is not an object
// gives an empty map, which callers cannot tell from a state without records. The depth is
// measured on the raw text, before parsing.
dnsRecords decodeRecords(std::string_view data) {
  dnsRecords out;
  if (base::json_depth(data) > base::kMaxJSONDepth) return out;
  const json j = json::parse(data, nullptr, false);
  // With exceptions turned off, a failed parse gives a discarded value, which is not an object
  // either, so one test covers both cases.
  if (!j.is_object()) return out;
  for (const auto& [type, list] : j.items()) {
    if (!list.is_array()) continue;
    // An empty array still creates its key; orderedTypes leaves out types without values, so it is
    // not shown.
    auto& values = out[type];
    for (const json& v : list) values.push_back(defaultText(v));
  }
  return out;
}

// The flag says whether the instant came from the query. A missing and an unreadable value both
// give the present and false, so a mistyped date shows the current state instead of an error.
std::pair<base::Time, bool> pickedInstant(const http::Request& r, base::Time now) {
  const std::string at = r.query_value("at");
  if (at.empty()) return {now, false};
  if (auto t = unix_param(at)) return {*t, true};
  if (auto t = local_picked(at)) return {*t, true};
  return {now, false};
}

// Gives each type that has a value in at least one of the maps, once: first the known ones in
// display order, then the rest by name.
std::vector<std::string> orderedTypes(std::span<const dnsRecords> maps) {
  const auto present = [&maps](std::string_view type) {
    return std::any_of(maps.begin(), maps.end(),
                       [type](const dnsRecords& m) { return !values_of(m, type).empty(); });
  };
  std::vector<std::string> out;
  for (std::string_view type : kTypeOrder) {
    if (present(type)) out.emplace_back(type);
  }
  std::vector<std::string> rest;
  // Two maps can each bring types outside the list, so they are gathered without duplicates and
  // sorted together: SRV from the first and PTR from the second come out as PTR, SRV.
  for (const dnsRecords& m : maps) {
    for (const auto& [type, values] : m) {
      if (values.empty() || holds(out, type) || holds(rest, type)) continue;
      rest.push_back(type);
    }
  }
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Compares the values of a type as sets, so a mere change of order gives no line. From A {a, b} to
// A {b, c} the result is one line, "A +c −a", additions first. Two equal states give an empty
// list.
std::vector<std::string> changeLines(const dnsRecords& older, const dnsRecords& newer) {
  std::vector<std::string> lines;
  const std::array<dnsRecords, 2> both = {older, newer};
  for (const std::string& type : orderedTypes(both)) {
    const auto& was = values_of(older, type);
    const auto& is = values_of(newer, type);
    std::string line = type;
    bool differs = false;
    for (const std::string& v : is) {
      if (holds(was, v)) continue;
      line += " +" + v;
      differs = true;
    }
    for (const std::string& v : was) {
      if (holds(is, v)) continue;
      line += " \u2212" + v;
      differs = true;
    }
    if (differs) lines.push_back(std::move(line));
  }
  return lines;
}

// Rounds down at each step: 90 seconds is "1 min", 47 hours 59 minutes is "47 h" and 71 hours is
// "2 days". Days start at 48 hours, so the plural is always right.
std::string heldFor(base::Duration d) {
  using namespace std::chrono;
  if (d < 1min) return "under a minute";
  if (d < 1h) return fmt::format("{} min", duration_cast<minutes>(d).count());
  const auto hrs = duration_cast<hours>(d).count();
  if (d < 48h) return fmt::format("{} h", hrs);
  return fmt::format("{} days", hrs / 24);
}

// Turns the top level of an object into key and text pairs: null becomes a dash, an array its
// elements joined by commas, an empty array an empty text. Anything but an object gives no fields.
std::vector<flatField> flatFields(const json& object) {
  std::vector<flatField> out;
  if (!object.is_object()) return out;
  for (const auto& [key, v] : object.items()) {
    std::string text;
    if (v.is_null()) {
      text = "—";
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) text += ", ";
        text += defaultText(v[i]);
      }
    } else {
      text = defaultText(v);
    }
    out.push_back(flatField{key, std::move(text)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const flatField& a, const flatField& b) { return a.Key < b.Key; });
  return out;
}

// Works in three steps: the record state at the chosen instant beside the newest one, the
// certificate and registration facts of that instant, then the change list. Each step adds its
// keys to the page data only when it has something, apart from "changes", which is set even when
// empty once the domain is found.
void UI::dnsHistory(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const auto site = store::SiteByDomain(st_, user.Scope, r.path_value("domain"));
  if (!site) return http::error(w, "404 page not found", 404);
  // The clock is read once, so the default instant, the list's upper bound and the age of the
  // current state all agree.
  const base::Time t = now();
  const auto [at, picked] = pickedInstant(r, t);

  page p;
  p.Title = site->Domain + " — DNS history";
  p.Nav = "sites";
  p.Data = json{{"site", json(store::to_json(*site))},
                {"at", base::json_time_local(at)},
                {"picked", picked},
                {"atField", localText(at)}};
  // Everything below writes through this reference, so it must be done before the page is moved
  // into render.
  json& data = p.Data;

  const auto dom = store::DomainByName(st_, site->Domain);
  // A site without a domain record still gets its page, with just the four keys set above.
  if (!dom) return render(w, r, "dnshistory", std::move(p));

  // The records: the state at the instant beside today's.
  const auto newest = store::LastSnapshot(st_, dom->ID, "dns");
  std::optional<store::Snapshot> then;
  if (auto s = store::SnapshotAt(st_, dom->ID, "dns", at)) then = std::move(*s);
  // There are snapshots, but none was found for the chosen instant.
  if (newest && !then) data["before"] = true;
  if (newest && then) {
    data["types"] = types_data(decodeRecords(then->Data), decodeRecords(newest->Data));
    data["then"] = snapshot_stamp(*then);
    // Compares snapshot ids, not contents.
    data["same"] = then->ID == newest->ID;
  }
  for (std::string_view kind : {"cert", "rdap"}) {
    const auto s = store::SnapshotAt(st_, dom->ID, kind, at);
    // A kind with no snapshot, or with one that cannot be read as an object, is skipped and its
    // key left out; the other kind is still shown.
    if (!s || base::json_depth(s->Data) > base::kMaxJSONDepth) continue;
    const json facts = json::parse(s->Data, nullptr, false);
    if (!facts.is_object()) continue;
    json fields = json::array();
    for (const flatField& f : flatFields(facts)) {
      fields.push_back(json{{"Key", f.Key}, {"Value", f.Value}});
    }
    data[std::string(kind)] = json{{"at", base::json_time_local(s->TS)}, {"fields", fields}};
  }

  // The change list: up to kChangeRows snapshots strictly before the bound.
  base::Time bound = t + 1s;
  const std::string before = r.query_value("before");
  // A readable `before` takes precedence over the picked state, which then no longer decides where
  // the list begins.
  if (auto b = unix_param(before)) {
    bound = *b;
  } else if (picked && then) {
    // Climbs up to five states above the picked one. With states at seconds 10, 20 and so on to 80
    // and 20 picked, this reaches 70; the bound becomes 71, so 70 is the top row and 80 sets
    // "newer".
    base::Time reached = then->TS;
    for (int i = 0; i < kAbove; ++i) {
      const auto next = store::SnapshotAfter(st_, dom->ID, "dns", reached);
      if (!next) break;
      reached = next->TS;
    }
    bound = reached + 1s;
    if (store::SnapshotAfter(st_, dom->ID, "dns", reached)) data["newer"] = true;
  }
  if (!before.empty()) data["newer"] = true;

  json changes = json::array();
  // The extra snapshot is never shown as a row; it also serves as the older side when the last
  // shown row is compared.
  const auto list = store::SnapshotsBefore(st_, dom->ID, "dns", bound, kChangeRows + 1);
  if (list) {
    const std::size_t rows = std::min<std::size_t>(list->size(), kChangeRows);
    for (std::size_t i = 0; i < rows; ++i) {
      const store::Snapshot& s = (*list)[i];
      // The list runs newest first, so a state ended when the row above it began. The top row has
      // to ask the store for its successor, and without one it has held until now.
      base::Time end = t;
      if (i > 0) {
        end = (*list)[i - 1].TS;
      } else if (auto next = store::SnapshotAfter(st_, dom->ID, "dns", s.TS)) {
        end = next->TS;
      }
      std::vector<std::string> lines;
      // Each row is compared with the next older one. Only the final entry of a list that fits on
      // the page lacks that neighbour, so the store is asked for it at most once per request.
      if (i + 1 < list->size()) {
        lines = changeLines(decodeRecords((*list)[i + 1].Data), decodeRecords(s.Data));
      } else if (auto older = store::SnapshotsBefore(st_, dom->ID, "dns", s.TS, 1);
                 older && !older->empty()) {
        lines = changeLines(decodeRecords(older->front().Data), decodeRecords(s.Data));
      } else {
        lines = {"first written down"};
      }
      changes.push_back(json{{"At", base::json_time_local(s.TS)},
                             {"Held", heldFor(end - s.TS)},
                             {"Lines", std::move(lines)},
                             {"On", then && then->ID == s.ID}});
    }
    // The time of the last shown row, in the unix seconds that `before` is read in. As the bound
    // is exclusive, a list continued from there does not start with that row again.
    if (list->size() > std::size_t(kChangeRows)) {
      data["older"] = base::to_unix((*list)[kChangeRows - 1].TS);
    }
  }
  data["changes"] = std::move(changes);
  render(w, r, "dnshistory", std::move(p));
}

// Uses the same two readers as pickedInstant, so a text accepted here is one that page takes as a
// picked instant. A new format has to be added to both.
bool dnsInstantReads(std::string_view text) {
  return unix_param(text).has_value() || local_picked(text).has_value();
}

}  // namespace kestrane::ui
