/*
 * Works out which stretches of a range each target spent under maintenance windows. WindowSpans
 * loads the windows, gathers what ties each target to them from a join over monitors, sites and
 * customers, then reads the placements of the sites it met. Each window is expanded once by
 * spansOf, and applyTies decides for each target which of those stretches count. Merging comes
 * last, because several windows may append overlapping stretches to the same target's list. The
 * ties are built afresh in each call and dropped at its end.
 */
#include "store/results/spans.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "base/zone.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Time;

// One placement of one of a target's sites on a host; a zero `to` while it lasts.
struct placed {
  std::int64_t host = 0;
  Time from{};
  Time to{};
};

// What ties one target to windows.
struct ties {
  // Ids only, without 0: the join query turns a missing row into 0 and the reader drops it.
  std::set<std::int64_t> hosts, sites, customers, monitors;
  std::vector<placed> placements;
};

// Appends [a, b] cut to [from, end] when something of it is left.
void addCut(std::vector<Span>& out, Time a, Time b, Time from, Time end) {
  // Both ends are clamped before the test, so a stretch wholly outside the range comes out with b
  // not after a and is dropped. A stretch from 10 to 20 cut to [15, 30] leaves 15 to 20.
  a = std::max(a, from);
  b = std::min(b, end);
  if (b > a) out.push_back(Span{a, b});
}

// Appends one stretch for each local date on which the daily window recurs, cut to the range.
// Dates are walked rather than 24-hour steps, and each occurrence keeps the elapsed length of To
// minus From.
void addDaily(std::vector<Span>& out, const MaintenanceWindow& w, Time from, Time end) {
  const base::Duration length = w.To - w.From;
  // A To that is not after From leaves no length to repeat, so such a window covers nothing.
  if (length <= base::Duration::zero()) return;
  if (length >= std::chrono::hours(24)) {
    // Occurrences a day long or longer join into one stretch, also across the 25-hour day
    // the clocks go back, where two occurrences of 24 hours would leave an hour between them.
    addCut(out, w.From, end, from, end);
    return;
  }
  const base::Zone zone = base::process_zone();
  const base::Duration clock = base::local_clock(w.From, zone);
  // Drops fractions of a second and whole days, leaving a reading within one day: 26:30:15.4
  // becomes 02:30:15. Flooring both parts keeps the result from going negative.
  const base::Duration clock_of_day = std::chrono::floor<std::chrono::seconds>(clock) -
                                      std::chrono::floor<std::chrono::days>(clock);
  // Occurrences on days before the window's own start are all skipped, so the walk begins at
  // the later of the two dates.
  std::chrono::sys_days day{base::local_date(std::max(from, w.From), zone)};
  // Starts one day early because an occurrence of the previous date may reach into the range: with
  // 22:00 to 02:00 and a range starting at 01:00, the covering one began yesterday.
  for (day -= std::chrono::days{1};; day += std::chrono::days{1}) {
    const Time occ = base::local_instant(std::chrono::year_month_day{day}, clock_of_day, zone);
    if (occ >= end) break;
    // The step back may land before the window's own start; that date is passed over, not cut.
    if (occ < w.From) continue;
    addCut(out, occ, occ + length, from, end);
  }
}

// The rule of the window for one target: appends the stretches it covers.
void applyTies(std::vector<Span>& out, const MaintenanceWindow& w, const ties& t,
               const std::vector<Span>& spans) {
  auto whole = [&] { out.insert(out.end(), spans.begin(), spans.end()); };
  const std::string& k = w.ScopeKind;
  if (k == "all") return whole();
  // Both arms are void, so the return ends the function whether or not anything was appended.
  if (k == "site") return t.sites.contains(w.ScopeRef) ? whole() : void();
  if (k == "customer") return t.customers.contains(w.ScopeRef) ? whole() : void();
  if (k == "monitor") return t.monitors.contains(w.ScopeRef) ? whole() : void();
  // A scope kind not named here covers nothing.
  if (k != "host") return;
  // Returning here keeps the placements below from adding parts of the same stretches again.
  if (t.hosts.contains(w.ScopeRef)) return whole();
  for (const placed& p : t.placements) {
    if (p.host != w.ScopeRef) continue;
    for (const Span& sp : spans) {
      // A zero `to` is replaced by the stretch's own end; taken as a time it would cut everything
      // away. A stretch from 10 to 20 with a lasting placement from 15 gives 15 to 20.
      const Time end = base::is_zero(p.to) ? sp.To : std::min(sp.To, p.to);
      const Time start = std::max(sp.From, p.from);
      if (end > start) out.push_back(Span{start, end});
    }
  }
}

}  // namespace

std::vector<Span> spansOf(const MaintenanceWindow& w, Time from, Time to) {
  Time end = to;
  // A closing time before `from` puts end ahead of the range, and addCut then drops everything.
  if (!base::is_zero(w.Closed) && w.Closed < end) end = w.Closed;
  std::vector<Span> out;
  if (w.Recurrence == "daily") {
    addDaily(out, w, from, end);
  } else {
    // A one-off window with no end runs to the end of the range.
    addCut(out, w.From, base::is_zero(w.To) ? end : w.To, from, end);
  }
  return out;
}

std::vector<Span> mergeSpans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.From < b.From; });
  std::vector<Span> out;
  for (const Span& sp : spans) {
    // After the sort only the last stretch written can meet the next one. The larger end is kept
    // because the next may lie inside it: 1 to 10 followed by 2 to 5 stays 1 to 10.
    if (!out.empty() && sp.From <= out.back().To) {
      out.back().To = std::max(out.back().To, sp.To);
    } else {
      out.push_back(sp);
    }
  }
  return out;
}

Result<std::map<std::int64_t, std::vector<Span>>> WindowSpans(Store& s,
                                                              std::span<const std::int64_t> targets,
                                                              Time from, Time to) {
  std::map<std::int64_t, std::vector<Span>> out;
  if (targets.empty()) return out;

  // Windows closed at or before their start are left out, as they can cover nothing.
  auto windows = s.main()
                     .db()
                     .query("SELECT " + windowColumns() +
                            " FROM maintenance_windows WHERE closed = 0 OR closed > from_ts")
                     .all(scanWindow);
  if (!windows) return failAs("windows", windows);
  if (windows->empty()) return out;

  std::map<std::int64_t, ties> tied;
  // Gives each asked id an entry, so one without a row has empty ties and is still covered by an
  // "all" window.
  for (std::int64_t t : targets) tied[t];
  std::map<std::int64_t, std::vector<std::int64_t>> bySite;  // site -> targets, first meeting
  auto rows =
      s.main()
          .db()
          .query(
              "SELECT t.id, t.owner_host, COALESCE(m.id, 0), COALESCE(m.host, 0), "
              "COALESCE(m.site, 0), COALESCE(si.customer, 0), COALESCE(c.parent, 0) "
              "FROM targets t LEFT JOIN monitors m ON m.target = t.id "
              "LEFT JOIN sites si ON si.id = m.site LEFT JOIN customers c ON c.id = si.customer "
              "WHERE t.id IN (SELECT value FROM json_each(?))",
              jsonText(targets))
          .each([&](const Row& r) {
            ties& t = tied[r.get<std::int64_t>(0)];
            auto add = [](std::set<std::int64_t>& set, std::int64_t id) {
              if (id != 0) set.insert(id);
            };
            add(t.hosts, r.get<std::int64_t>(1));
            add(t.monitors, r.get<std::int64_t>(2));
            add(t.hosts, r.get<std::int64_t>(3));
            // A target with two monitors on one site comes back in two rows. Only the first adds
            // it to the site's list, or it would receive each placement twice.
            if (const auto site = r.get<std::int64_t>(4);
                site != 0 && t.sites.insert(site).second) {
              bySite[site].push_back(r.get<std::int64_t>(0));
            }
            add(t.customers, r.get<std::int64_t>(5));
            add(t.customers, r.get<std::int64_t>(6));
          });
  if (!rows) return base::fail(mapErr("window ties", rows.error()));

  if (!bySite.empty()) {
    std::vector<std::int64_t> sites;
    for (const auto& [site, ids] : bySite) sites.push_back(site);
    auto placements =
        s.main()
            .db()
            .query(
                "SELECT site, host, from_ts, to_ts FROM placements WHERE site IN "
                "(SELECT value FROM json_each(?))",
                jsonText(sites))
            .each([&](const Row& r) {
              const placed p{r.get<std::int64_t>(1), base::from_unix(r.get<std::int64_t>(2)),
                             base::from_unix(r.get<std::int64_t>(3))};
              for (std::int64_t t : bySite[r.get<std::int64_t>(0)]) {
                tied[t].placements.push_back(p);
              }
            });
    if (!placements) return base::fail(mapErr("window placements", placements.error()));
  }

  for (const MaintenanceWindow& w : *windows) {
    // Depends on the window and the range alone, so one expansion serves all targets.
    const std::vector<Span> spans = spansOf(w, from, to);
    if (spans.empty()) continue;
    for (std::int64_t t : targets) {
      std::vector<Span> covered;
      applyTies(covered, w, tied[t], spans);
      if (!covered.empty()) out[t].insert(out[t].end(), covered.begin(), covered.end());
    }
  }
  // Also folds the repeats left by an id that was asked for twice.
  for (auto& [t, list] : out) list = mergeSpans(std::move(list));
  return out;
}

}  // namespace kestrane::store
