#include "store/results/result_pages.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kestrane::store {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultLimit = 1000;
// The most results one instant of one target can hold (families times pair halves times the
// hosts its results are filed under); a page widened over a tie reads at most this many.
constexpr int kTieLimit = 10000;

void order(std::vector<checks::Result>& rows, bool desc) {
  std::stable_sort(rows.begin(), rows.end(), [desc](const auto& a, const auto& b) {
    if (a.TS != b.TS) return desc ? a.TS > b.TS : a.TS < b.TS;
    if (a.Family != b.Family) return a.Family < b.Family;
    return a.Pair < b.Pair;
  });
}

base::Time ceilMillis(base::Time t) {
  const auto floored = std::chrono::floor<std::chrono::milliseconds>(t);
  return floored == t ? t : base::Time(floored + 1ms);
}

}  // namespace

base::Result<ResultPage> PageResults(Store& s, const Scope& actor, ResultFilter filter,
                                     base::Time now) {
  const int limit = filter.Limit < 1 ? kDefaultLimit
                                     : std::min(filter.Limit, std::numeric_limits<int>::max() - 1);
  if (!base::is_zero(filter.Before)) filter.Before = ceilMillis(filter.Before);
  ResultPage page;
  if (!filter.Desc) {
    filter.Limit = limit;
    auto rows = Results(s, actor, filter, now);
    if (!rows) return base::fail(rows.error());
    page.Results = std::move(*rows);
    order(page.Results, false);
    page.Full = page.Results.size() == static_cast<std::size_t>(limit);
    return page;
  }

  // One result more than the page tells whether the page ends inside a tie.
  ResultFilter probe = filter;
  probe.Limit = limit + 1;
  auto rows = Results(s, actor, probe, now);
  if (!rows) return base::fail(rows.error());
  std::vector<checks::Result>& got = *rows;
  order(got, true);
  const auto n = static_cast<std::size_t>(limit);
  page.Full = got.size() >= n;
  if (got.size() <= n || got[n].TS != got[n - 1].TS) {
    if (got.size() > n) got.resize(n);
    page.Results = std::move(got);
    return page;
  }
  const base::Time tie = got[n - 1].TS;
  got.resize(n);
  while (!got.empty() && got.back().TS == tie) got.pop_back();
  if (!got.empty()) {
    page.Results = std::move(got);
    return page;
  }
  // The whole page is one instant: widen it over every result of that instant.
  ResultFilter all = filter;
  all.From = tie;
  all.To = tie + 1ms;
  all.Before = base::Time{};
  all.Limit = kTieLimit;
  auto group = Results(s, actor, all, now);
  if (!group) return base::fail(group.error());
  page.Results = std::move(*group);
  order(page.Results, true);
  return page;
}

}  // namespace kestrane::store
