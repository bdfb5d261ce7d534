// The public side of status pages: publications as strangers read them, the availability bars
// and the small server-drawn charts of a page's lines, and the memory cache that holds rendered
// pages and drawn charts.
//
// The view records are built fresh for each rendering and are plain values. A statusBars
// belongs to one computation of one page and is used by one thread. The statusCache is shared
// by every request and the keeper; its mutex is held only for one map operation at a time,
// never while a page or a chart is computed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "store/results/availability.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"

namespace kestrane::ui {

class UI;

// ---- publications as the public reads them (public.cpp) ----

// One update of a publication's timeline.
struct statusUpdate {
  base::Time TS{};
  std::string Status;      // as stored
  std::string StatusWord;  // its public word
  std::string Class;       // ok once resolved, else warn
  std::string Text;        // as stored
  std::string HTML;        // Text as paragraphs (trusted)
};

// One publication as a page shows it.
struct statusPublicIncident {
  std::int64_t ID = 0;
  std::string Title;
  std::string Impact;
  std::string ImpactWord;
  std::string Status;
  std::string StatusWord;
  std::string Class;                  // the impact's colour class
  std::vector<std::string> Affected;  // as the page names them
  base::Time Opened{};
  base::Time Resolved{};  // zero while open
  base::Time Updated{};
  bool Open = false;
  std::string URL;                    // /status/<slug>/incidents/<id>
  std::vector<statusUpdate> Updates;  // newest first
};

statusUpdate publicUpdate(const store::IncidentUpdate& u);
// The feed's object of one publication: stored values rather than words, times in UTC, and
// "resolved" only once resolved.
base::JsonObject publishedJSON(const statusPublicIncident& v);
// The template data: the fields under their own names, updates with their trusted HTML kept
// apart as text (the template marks it through "paragraphs"), and "Last" when there is one.
nlohmann::json statusIncidentData(const statusPublicIncident& v);
// Whether a publication shows on the page: its own page, or every page when the page has no
// owner.
bool shownOn(const store::PublishedIncident& p, const store::StatusPage& page);

// ---- availability bars (bars.cpp) ----

// The merged counts of one hour of an hourly strip.
struct agg {
  std::int64_t ok = 0;
  std::int64_t down = 0;
  std::int64_t maint = 0;
};

// One bar: a colour class and its tooltip.
struct statusDay {
  std::string Class;
  std::string Title;
  bool operator==(const statusDay&) const = default;
};

// One strip: its bars, the availability over all of them ("" when nothing was measured) and
// how many periods were measured.
struct barStrip {
  std::vector<statusDay> bars;
  std::string availability;
  int measured = 0;
};

// The bar builder of one rendering of one page: the stored counts of each check target are
// fetched once, by the first warm that names it, and shared by every later strip.
class statusBars {
 public:
  // barHours of 0 or less counts as 24.
  statusBars(UI& ui, base::Time now, int barHours);

  // Fetches, in one store query, the rows of the targets not asked for yet in this rendering;
  // each is marked fetched even when the query fails (logged), so it is not asked again.
  void warm(std::span<const std::int64_t> targets);
  // The strip of a line: daily bars above 72 bar hours, else hourly (hours). live is the
  // line's current class, which colours the current period while it has no counts yet.
  barStrip days(std::span<const std::int64_t> targets, std::string_view live);
  barStrip hours(std::span<const std::int64_t> targets, std::string_view live);

  int barHours() const { return barHours_; }
  bool daily() const { return barHours_ > 72; }

  // What warm fetched, by target; open so that a test can seed them.
  std::map<std::int64_t, std::vector<store::AvailHour>> hourRows;
  std::map<std::int64_t, std::vector<store::AvailDay>> dayRows;
  std::set<std::int64_t> fetched;

 private:
  UI& ui_;
  base::Time now_;
  int barHours_;
};

// The share rule: at least 0.999 "ok", at least 0.95 "warn", else "down".
std::string classOfShare(double ratio);
// The class and words of a whole made of total parts, up of them up and degraded degraded;
// maint says that the parts down are in maintenance.
std::pair<std::string, std::string> share(std::int64_t up, std::int64_t degraded,
                                          std::int64_t total, bool maint);
// How far a strip looks back, for screen readers: "24 hours", "7 days".
std::string barsText(int barHours);
// A ratio as a percentage with at most two decimals: "99.9 %", "100 %".
std::string pctOf(double ratio);
// A time in the process's zone as "7 Mar" and "7 Mar 09:00", with English month names.
std::string dayLabel(base::Time t);
std::string hourLabel(base::Time t);
// The instant k calendar days before t in the process's zone, at the same clock reading.
base::Time daysBefore(base::Time t, int k);

// ---- charts of page lines (pubcharts.cpp) ----

// One row of the chart catalogue.
struct publicChart {
  std::string_view Key;
  std::string_view Title;  // shown above the chart
  std::string_view Label;  // the drawing's label for screen readers
  std::string (*Value)(double);
};
// The catalogue, in its fixed order.
std::span<const publicChart> publicCharts();
// The row of a key; null for an unknown key.
const publicChart* chartByID(std::string_view key);

// A chart as a page line carries it.
struct statusChart {
  std::string Title;
  std::string SVG;  // as lineChart returns it: marked, for drawnChart to show as markup
};

// Values that fell into fifteen-minute buckets, by bucket start in Unix milliseconds.
using chartBuckets = std::map<std::int64_t, std::vector<double>>;
// The bucket of a time: fifteen-minute steps aligned on the epoch.
std::int64_t chartBucket(base::Time t);
// One series as a small SVG line chart between from and to: a bucket's values summed when
// sum is set, else averaged. Empty when there is no bucket or no value above 0.
std::string drawLine(const chartBuckets& buckets, base::Time from, base::Time to,
                     std::string_view label, std::string (*value)(double), bool sum);
// "13 ms" (halves away from zero), "1.2 s" from 1000 ms.
std::string msUnit(double ms);
// "3.5/s", "123/s" from 100.
std::string rateUnit(double perSecond);

// ---- status page content (content.cpp) ----

// A member machine or a service under a line.
struct statusSub {
  std::string Label;
  std::string Class;
  std::string Word;
  std::string Note;
  std::vector<statusDay> Days;
  std::string Avail;
  int Measured = 0;
};

// One line of a section: a machine, a site or a group of machines.
struct statusLine {
  std::string Label;
  std::string Note;
  std::string Kind;
  std::string Class;
  std::string Word;
  std::vector<statusDay> Days;
  std::string Avail;
  int Measured = 0;
  std::vector<statusSub> Members;
  std::vector<statusSub> Services;
  bool Open = false;  // the fold starts open: something under it is not well
  std::string Admin;  // the console's page of it; only in a signed-in viewer's rendering
  std::vector<statusChart> Charts;
};

struct statusSection {
  std::string Title;
  std::string Description;
  std::vector<statusLine> Lines;
  std::string Class;  // the worst of its lines, from "ok"
};

// A public maintenance window as the page words it.
struct statusPublicWindow {
  std::string Word;
  std::string Title;
  std::string Note;
  base::Time From{};
  base::Time To{};  // zero when open-ended
  bool Ongoing = false;
  std::string Where;  // what it concerns, in the page's own words
};

// One service name summed over the machines of a group.
struct svcAgg {
  std::int64_t up = 0;
  std::int64_t degraded = 0;
  std::int64_t total = 0;
  bool maint = false;
  std::vector<std::int64_t> targets;
};

// Everything one rendering of a page shows, computed at one clock reading.
struct statusContent {
  store::StatusPage page;
  std::vector<statusSection> sections;
  std::string banner;
  std::string bannerClass;
  std::vector<statusPublicIncident> open;
  std::vector<statusPublicIncident> incidents;  // resolved within the page's incident days
  std::vector<statusPublicWindow> windows;
  std::string bars;  // barsText of the page
  base::Time now{};
  bool admin = false;
};
// The template data: the ten keys "page", "sections", "banner", "bannerClass", "open",
// "incidents", "windows", "bars", "now" and "admin".
nlohmann::json statusContentData(const statusContent& c);

// The class and words of a stored status (not a publication's status word).
std::pair<std::string, std::string> statusWords(std::string_view status);
// Whether a check of this kind may show on a public page: not the monitor's own checks, not
// what the machine's agent feeds.
bool publicService(std::string_view kind);
// A service's name without the machine's name in front: "imap" for "mx1 imap" on mx1; the
// whole name when nothing else is left.
std::string serviceName(std::string_view machine, std::string_view service);
// The class that ranks higher of the two (unknown and ext 0, ok 1, maint 2, warn 3, down 4);
// ties keep the current one.
std::string worse(std::string_view current, std::string_view candidate);
// The service sub-lines of a group line: names by svcRank then bytes, each with the words of
// its sum and "up/total" as a note when more than one machine runs it.
std::vector<statusSub> serviceLines(statusBars& bars, const std::map<std::string, svcAgg>& sums,
                                    std::vector<std::string> names);

// ---- administration (statusadmin.cpp) ----

// The starting values of the publish form.
struct prefill {
  std::int64_t Incident = 0;  // the measured incident published; 0 when declared by hand
  std::string Subject;
  std::string Title;
  std::string Impact = "outage";
  std::string Status = "investigating";
  std::vector<std::string> Hosts;
  std::vector<std::string> Sites;
  std::vector<std::string> Groups;
  base::Time Opened{};
  base::Time At{};
  std::string Text;
};
// The template data, with "SitesText" the sites joined by ", ".
nlohmann::json prefillData(const prefill& f);

// ---- the cache (shared with the keeper and the page handler) ----

struct cachedChart {
  std::string svg;  // may be empty: nothing to draw is kept as well
  base::Time until{};
};

// Bytes rendered once and written by many answers. A copy shares them: a handler takes its
// own reference under the cache's lock and writes the bytes after releasing it, while the
// keeper may store a newer rendering meanwhile, and no answer copies the page to do so.
class sharedBytes {
 public:
  sharedBytes() = default;
  explicit sharedBytes(std::string bytes)
      : p_(std::make_shared<const std::string>(std::move(bytes))) {}
  sharedBytes(const char* bytes) : sharedBytes(std::string(bytes)) {}
  operator std::string_view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  const std::shared_ptr<const std::string>& shared() const { return p_; }
  friend bool operator==(const sharedBytes& a, std::string_view b) {
    return std::string_view(a) == b;
  }
  friend std::ostream& operator<<(std::ostream& os, const sharedBytes& b) {
    return os << std::string_view(b);
  }

 private:
  std::shared_ptr<const std::string> p_;
};

struct cachedStatus {
  sharedBytes body;
  base::Time until{};
  base::Time asked{};
};

struct statusCache {
  std::mutex mu;
  // Guarded by mu:
  std::map<std::string, cachedStatus, std::less<>> pages;
  std::map<std::string, cachedChart, std::less<>> charts;
};

}  // namespace kestrane::ui
