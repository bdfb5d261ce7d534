// The availability bars of status page lines: one store query per set of new targets, then
// strips merged in memory, and the word rules every line of a page shares.
//
// Day keys are UTC dates, because the store rolls days up in UTC; labels are written in the
// process's zone with English month names, whatever the C library's locale says.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/zone.hpp"
#include "store/frame/scope.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace {

using namespace std::chrono;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDash = " — ";

// A length of zero or below means 24 hours, so whatever goes through here yields at least one bar.
int bar_hours_of(int h) { return h <= 0 ? 24 : h; }

// Rounds up, so a day that is only partly covered still gets its bar: 168 hours make 7 days, 73
// hours make 4.
int day_count(int barHours) { return (barHours + 23) / 24; }

// The UTC date of t as a day number.
std::int64_t utc_day(base::Time t) { return floor<days>(t).time_since_epoch().count(); }

// Floors to the start of the hour, giving the key under which hourly rows are merged and looked
// up. C++ remainders keep the sign of the dividend, so the second modulo is what keeps this a
// floor before 1970: -1 ms goes to -3'600'000, not to 0.
std::int64_t hour_ms(base::Time t) {
  const std::int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms - (((ms % kHourMs) + kHourMs) % kHourMs);
}

base::Time from_ms(std::int64_t ms) { return base::Time(milliseconds(ms)); }

struct local_reading {
  year_month_day date;
  hh_mm_ss<minutes> clock;
};

local_reading local_reading_of(base::Time t) {
  // The zone's clock reading comes as a duration; its whole days become the date and the rest the
  // time of day. sys_days only carries the local day number into the calendar here, it is not a
  // UTC instant.
  const base::Duration c = base::local_clock(t, base::process_zone());
  const auto day = floor<days>(c);
  return {year_month_day{sys_days{day}}, hh_mm_ss<minutes>{floor<minutes>(c - day)}};
}

std::string month_day(const year_month_day& d) {
  const unsigned m = unsigned(d.month());
  return fmt::format("{} {}", unsigned(d.day()), m >= 1 && m <= 12 ? kMonths[m - 1] : "?");
}

// The class of an hour's counts with something up or down: the share rule, with "ok" turned
// into "maint" when some down results fell inside maintenance.
std::string hour_class(const agg& a) {
  // Needs ok + down above zero: 0/0 would be NaN, which fails both comparisons in classOfShare and
  // would read as "down". Both callers test for it first.
  std::string cls = classOfShare(static_cast<double>(a.ok) / static_cast<double>(a.ok + a.down));
  // Maintenance results stay out of the ratio, so 58 ok and 2 in maintenance give 1.0 and then
  // "maint". An hour already at "warn" or "down" keeps that class.
  if (cls == "ok" && a.maint > 0) cls = "maint";
  return cls;
}

// These two classes say nothing about whether the subject is up, so they never colour the current
// bar; the strip then falls back to what it has measured.
bool live_shows(std::string_view live) { return live != "unknown" && live != "ext"; }

}  // namespace

std::string dayLabel(base::Time t) { return month_day(local_reading_of(t).date); }

std::string hourLabel(base::Time t) {
  const local_reading r = local_reading_of(t);
  return fmt::format("{} {:02}:{:02}", month_day(r.date), r.clock.hours().count(),
                     r.clock.minutes().count());
}

// Steps whole calendar days in the process's zone and keeps the wall clock time, so a clock change
// in between does not shift the result by an hour as subtracting 24-hour blocks would. A negative
// k goes forward, which the maintenance horizon of the status page relies on.
base::Time daysBefore(base::Time t, int k) {
  const base::Zone zone = base::process_zone();
  const base::Duration c = base::local_clock(t, zone);
  const auto day = floor<days>(c);
  const year_month_day date{sys_days{day} - days(k)};
  return base::local_instant(date, c - day, zone);
}

// Both limits are inclusive. 1439 good results of 1440 (0.9993) are "ok", 57 of 60 (0.95) are
// "warn", 56 of 60 (0.933) are "down".
std::string classOfShare(double ratio) {
  if (ratio >= 0.999) return "ok";
  if (ratio >= 0.95) return "warn";
  return "down";
}

// The tests run from the clearest case to the mixed one. With a total of 3: 3 up is "Operational",
// 2 up and 1 degraded is "Operational — 1 of 3 degraded", 1 up and 1 degraded is "Partial — 2 of 3
// operational", and none of either is "Down".
std::pair<std::string, std::string> share(std::int64_t up, std::int64_t degraded,
                                          std::int64_t total, bool maint) {
  if (total == 0) return {"unknown", "No data"};
  if (up == total) return {"ok", "Operational"};
  // Maintenance replaces only a complete outage; as soon as one member is up or degraded the
  // counts decide and the flag has no effect.
  if (up + degraded == 0)
    return maint ? std::pair{"maint", "Maintenance"} : std::pair{"down", "Down"};
  if (up + degraded == total) {
    return {"warn", fmt::format("{}{}{} {} {} {}", "Operational", kDash, degraded, "of", total,
                                "degraded")};
  }
  return {"warn", fmt::format("{}{}{} {} {} {}", "Partial", kDash, up + degraded, "of", total,
                              "operational")};
}

std::string barsText(int h) {
  h = bar_hours_of(h);
  // Up to 72 the text counts hours; 73 already reads "4 days" because day_count rounds up.
  if (h > 72) return fmt::format("{} {}", day_count(h), "days");
  return fmt::format("{} {}", h, "hours");
}

std::string pctOf(double ratio) {
  std::string s = fmt::format("{:.2f}", ratio * 100.0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The decimal point stops the loop above, so zeros of the whole part survive: "100.00" becomes
  // "100." and then "100", "99.50" becomes "99.5".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + " %";
}

statusBars::statusBars(UI& ui, base::Time now, int barHours)
    : ui_(ui), now_(now), barHours_(bar_hours_of(barHours)) {}

// Reads the rows of those targets not asked for before, in one query. Calling it with everything a
// line needs makes the later strips come from memory; days and hours call it again themselves,
// which costs nothing for known targets.
void statusBars::warm(std::span<const std::int64_t> targets) {
  std::vector<std::int64_t> want;
  for (const std::int64_t t : targets) {
    // Marked before the read, which also drops duplicates within one call. After a failed read the
    // targets stay marked, so their bars show no data and the query is not repeated by this
    // object.
    if (fetched.insert(t).second) want.push_back(t);
  }
  if (want.empty()) return;
  const store::Scope all = store::Global();
  const auto checks = base::Attr("checks", static_cast<std::int64_t>(want.size()));
  if (daily()) {
    // One day less than the number of bars, because today is a bar too: 7 days start 6 days back.
    const base::Time from = daysBefore(now_, day_count(barHours_) - 1);
    auto rows = store::AvailDaysOf(ui_.st(), all, want, from, now_);
    if (!rows) {
      ui_.log().warn("status page: the days could not be read",
                     {base::Attr("error", rows.error()), checks});
      return;
    }
    for (auto& [target, list] : *rows) dayRows[target] = std::move(list);
    return;
  }
  // The first bar's hour, less another 24 hours that are never drawn. They let the first bars
  // carry an older reading, see the carried loop in hours.
  const base::Time from =
      from_ms(hour_ms(now_)) - std::chrono::hours(barHours_ - 1) - std::chrono::hours(24);
  auto rows =
      store::AvailHours(base::Context::background(), ui_.st(), all, want, from, now_, kHourMs);
  if (!rows) {
    ui_.log().warn("status page: the bars could not be read",
                   {base::Attr("error", rows.error()), checks});
    return;
  }
  for (auto& [target, list] : *rows) hourRows[target] = std::move(list);
}

// Merges the targets' daily rows into one strip, oldest bar first; a strip that is not daily is
// handed to hours. live is the subject's present class and is used only for a day without a row.
barStrip statusBars::days(std::span<const std::int64_t> targets, std::string_view live) {
  if (!daily()) return hours(targets, live);
  warm(targets);
  struct day_sum {
    std::int64_t up = 0, down = 0;
  };
  std::map<std::int64_t, day_sum> merged;
  for (const std::int64_t t : targets) {
    const auto rows = dayRows.find(t);
    if (rows == dayRows.end()) continue;
    for (const store::AvailDay& d : rows->second) {
      day_sum& s = merged[utc_day(d.Day)];
      // Degraded and other results count as available here; only down results lower the share.
      // Counts are summed across targets, so a target with more runs weighs more.
      s.up += d.OK + d.Degraded + d.Other;
      s.down += d.Down;
    }
  }
  barStrip out;
  const int n = day_count(barHours_);
  const std::int64_t today = utc_day(now_);
  std::int64_t up = 0, counted = 0;
  for (int i = 0; i < n; ++i) {
    const base::Time at = daysBefore(now_, n - 1 - i);
    const std::int64_t key = utc_day(at);
    const std::string label = dayLabel(at);
    const auto found = merged.find(key);
    if (found != merged.end()) {
      const std::int64_t c = found->second.up + found->second.down;
      // A row whose counts are all zero has no ratio and is drawn as "no data", even for today.
      if (c > 0) {
        const double ratio = static_cast<double>(found->second.up) / static_cast<double>(c);
        out.bars.push_back({classOfShare(ratio), label + std::string(kDash) + pctOf(ratio)});
        ++out.measured;
        up += found->second.up;
        counted += c;
      } else {
        out.bars.push_back({"none", label + std::string(kDash) + "no data"});
      }
    } else if (key == today && live_shows(live)) {
      out.bars.push_back({std::string(live), label + std::string(kDash) + "today"});
    } else {
      out.bars.push_back({"none", label + std::string(kDash) + "no data"});
    }
  }
  // Taken over the summed counts, not averaged over bars: 90 of 100 one day and 10 of 10 the next
  // give 100 of 110, "90.91 %".
  if (counted > 0) out.availability = pctOf(static_cast<double>(up) / static_cast<double>(counted));
  return out;
}

// Like days, but per hour, with maintenance kept apart and gaps filled from the last known
// reading.
barStrip statusBars::hours(std::span<const std::int64_t> targets, std::string_view live) {
  warm(targets);
  std::map<std::int64_t, agg> merged;
  for (const std::int64_t t : targets) {
    const auto rows = hourRows.find(t);
    if (rows == hourRows.end()) continue;
    for (const store::AvailHour& h : rows->second) {
      agg& a = merged[hour_ms(h.TS)];
      a.down += h.Down;
      a.maint += h.Maint;
      // What is neither down nor in maintenance is ok, so degraded results are inside this number.
      a.ok += h.N - h.Down - h.Maint;
    }
  }
  const std::int64_t start = hour_ms(now_) - (barHours_ - 1) * kHourMs;
  const std::int64_t current = hour_ms(now_);

  struct carried_reading {
    std::string cls, label;
  };
  std::optional<carried_reading> carried;
  // Runs from the oldest of the 24 hours before the strip to the newest, so the last assignment
  // leaves the most recent reading.
  for (int k = 24; k >= 1; --k) {
    const std::int64_t at = start - k * kHourMs;
    const auto found = merged.find(at);
    if (found == merged.end()) continue;
    const agg& a = found->second;
    if (a.ok + a.down + a.maint <= 0) continue;
    carried = carried_reading{a.ok + a.down == 0 ? "maint" : hour_class(a), hourLabel(from_ms(at))};
  }

  barStrip out;
  std::int64_t up = 0, counted = 0;
  for (int j = 0; j < barHours_; ++j) {
    const std::int64_t at = start + j * kHourMs;
    const std::string label = hourLabel(from_ms(at));
    const auto found = merged.find(at);
    const agg a = found == merged.end() ? agg{} : found->second;
    // Must come before the ratio branch: with maintenance results alone there is nothing to divide
    // by.
    if (a.ok + a.down == 0 && a.maint > 0) {
      out.bars.push_back({"maint", label + std::string(kDash) + "maintenance"});
      carried = carried_reading{"maint", label};
    } else if (a.ok + a.down > 0) {
      const double ratio = static_cast<double>(a.ok) / static_cast<double>(a.ok + a.down);
      const std::string cls = hour_class(a);
      std::string title = label + std::string(kDash) + pctOf(ratio);
      if (a.maint >= 1) title += std::string(" · ") + "maintenance";
      out.bars.push_back({cls, std::move(title)});
      ++out.measured;
      up += a.ok;
      counted += a.ok + a.down;
      carried = carried_reading{cls, label};
    } else if (at == current && live_shows(live)) {
      out.bars.push_back({std::string(live), label + std::string(kDash) + "now"});
    } else if (carried) {
      // With a run at 03:00 and none after it, the bar of 05:00 takes the colour of 03:00 and its
      // title says that reading holds.
      out.bars.push_back({carried->cls, label + std::string(kDash) +
                                            "no run this hour; the reading of" + " " +
                                            carried->label + " " + "holds"});
    } else {
      out.bars.push_back({"none", label + std::string(kDash) + "no data"});
    }
  }
  if (counted > 0) out.availability = pctOf(static_cast<double>(up) / static_cast<double>(counted));
  return out;
}

}  // namespace kestrane::ui
