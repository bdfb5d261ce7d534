/*
 * Reads the checks and monitors that concern hosts and core presets, without writing anything.
 * ServiceChecks takes enabled check rows by three alternative grounds: the target's owner host, a
 * live monitor pinned to a host, or a live monitor with a core source. ServiceMonitors lists the
 * live monitors that meet either of the last two. Both are narrowed by the actor's scope, and
 * their Target fields let a caller join the two lists.
 */
#include "store/inventory/service_rows.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

// LIKE ignores the case of ASCII letters: the condition selects a superset of the monitors
// whose source begins with the prefix, which the caller narrows with an exact test.
constexpr const char* kCoreSourceLike = "'preset:core:%'";

}  // namespace

Result<std::vector<ServiceCheck>> ServiceChecks(Store& s, const Scope& actor) {
  const clause hosts = actor.hostsSQL();
  const clause mine = actor.monitorsSQL();
  Args args;
  // The monitor conditions are sets read once, not searched again for every check row.
  std::string owned = "COALESCE(t.owner_host, 0) <> 0";
  std::string pinned =
      "c.target IN (SELECT target FROM monitors WHERE archived = 0 AND COALESCE(host, 0) <> 0";
  std::string core =
      std::string("c.target IN (SELECT target FROM monitors WHERE archived = 0 AND source LIKE ") +
      kCoreSourceLike;
  // Placeholders are positional, so arguments are appended in the order owned, pinned, core, as
  // the query joins them. Two host arguments and one monitor argument give five values: the hosts
  // twice, then the monitor's. An empty clause adds no narrowing.
  if (!hosts.empty()) {
    owned = "t.owner_host IN (" + hosts.text + ")";
    args.insert(args.end(), hosts.args.begin(), hosts.args.end());
    pinned += " AND host IN (" + hosts.text + ")";
    args.insert(args.end(), hosts.args.begin(), hosts.args.end());
  }
  pinned += ")";
  // Core monitors are narrowed by the actor's monitor set, not by hosts, so one without a host
  // still qualifies.
  if (!mine.empty()) {
    core += " AND id IN (" + mine.text + ")";
    args.insert(args.end(), mine.args.begin(), mine.args.end());
  }
  core += ")";
  // The reader below picks columns by position, so the select list and its indexes must change
  // together. The brackets keep the enabled test over all three grounds.
  const std::string q =
      "SELECT c.target, t.kind, COALESCE(t.owner_host, 0), c.interval, c.incident, "
      "c.last_status, c.last_error, c.last_run, c.last_total, c.last_rtt, c.next_due "
      "FROM checks c JOIN targets t ON t.id = c.target WHERE c.enabled = 1 AND (" +
      owned + " OR " + pinned + " OR " + core + ")";
  // Sorted here rather than by SQLite, whose sorter copies every row's record once more.
  std::vector<ServiceCheck> rows;
  std::vector<std::pair<std::int64_t, std::size_t>> due;
  auto read = s.main().db().query(q, args).each([&](const Row& r) {
    // The size is taken before the row is added, so it is that row's index.
    due.emplace_back(r.int64(10), rows.size());
    ServiceCheck& c = rows.emplace_back();
    c.Target = r.int64(0);
    c.Kind = r.text(1);
    c.OwnerHost = r.int64(2);
    c.Interval = static_cast<int>(r.int64(3));
    c.Incident = r.int64(4);
    c.LastStatus = r.text(5);
    c.LastError = r.text(6);
    c.LastRun = base::from_millis(r.int64(7));
    c.LastTotal = std::chrono::milliseconds(r.int64(8));
    c.LastRTT = std::chrono::milliseconds(r.int64(9));
  });
  if (!read) return failAs("service checks", read);
  // Sorts light pairs of due time and index; equal times fall back to the target id. Due 50 for
  // target 9, 40 for 7 and 50 for 2 come out as 7, 2, 9.
  std::sort(due.begin(), due.end(), [&rows](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : rows[a.second].Target < rows[b.second].Target;
  });
  std::vector<ServiceCheck> out;
  out.reserve(rows.size());
  // Moving must wait until the sort is over, because the comparison reads rows.
  for (const auto& [next, at] : due) out.push_back(std::move(rows[at]));
  return out;
}

Result<std::vector<ServiceMonitor>> ServiceMonitors(Store& s, const Scope& actor) {
  // The OR is bracketed so that the scope condition added by restrict applies to both grounds; the
  // ordering has to be appended after it.
  std::string q =
      std::string(
          "SELECT id, name, COALESCE(host, 0), target, source, thresholds FROM monitors "
          "WHERE archived = 0 AND (COALESCE(host, 0) <> 0 OR source LIKE ") +
      kCoreSourceLike + ")";
  Args args;
  restrict(q, args, "id", actor.monitorsSQL(), Join::And);
  q += " ORDER BY name, id";
  return mapErr("service monitors", s.main().db().query(q, args).all([](const Row& r) {
    ServiceMonitor m;
    m.ID = r.int64(0);
    m.Name = r.text(1);
    m.Host = r.int64(2);
    m.Target = r.int64(3);
    m.Source = r.text(4);
    m.Thresholds = r.text(5);
    return m;
  }));
}

}  // namespace kestrane::store
