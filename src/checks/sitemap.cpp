/*
 * Finds a domain's sitemaps and counts the links in them. Sitemap reads robots.txt for their
 * addresses, falls back to /sitemap.xml, and hands the starts to walkSitemaps, which follows index
 * files breadth first within fixed limits. The walk gets its files through a callback, so it does
 * no network work itself; Sitemap's callback goes through guarded_get and keeps the last time-out
 * for the final wording. The status is "ok" whatever is found: trouble shows as notes in Error,
 * and in Problems when there is no sitemap.
 */
#include "checks/sitemap.hpp"

#include <re2/re2.h>

#include <deque>
#include <set>

#include "base/text.hpp"
#include "checks/guarded_get.hpp"
#include "checks/key.hpp"
#include "checks/probe_util.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRobotsLimit = 256 << 10;
constexpr size_t kSitemapLimit = 4 << 20;
constexpr int kMaxFiles = 50;
// Starts have depth 0, so files at depth 4 are still read but an index there queues nothing: five
// levels in all.
constexpr int kMaxDepth = 4;
constexpr size_t kMaxRobotsSitemaps = 5;
// Far more than 50 fetches can use: a hostile index cannot make the queue hold its whole body.
constexpr size_t kMaxQueued = 100000;

const RE2& loc_pattern() {
  static const RE2 loc(R"(<loc>\s*(?:<!\[CDATA\[)?\s*([^<\]]+?)\s*(?:\]\]>)?\s*</loc>)");
  return loc;
}

// Built when the process starts, before any check runs.
[[maybe_unused]] const bool kPatternReady = (loc_pattern(), true);

}  // namespace

std::string SitemapParams::Key() const {
  return "sitemap:" + KeyWriter().str("domain", Domain, false).done();
}

// Faults are told apart by their text alone, so rewording these messages where they are made would
// turn a time-out into a missing file in the notes.
bool isTimeout(std::string_view e) {
  return e.find("context deadline exceeded") != std::string_view::npos ||
         e.find("context canceled") != std::string_view::npos ||
         e.find("Client.Timeout") != std::string_view::npos ||
         e.find("i/o timeout") != std::string_view::npos;
}

std::string shortErr(std::string_view e) {
  if (e.find("context deadline exceeded") != std::string_view::npos ||
      e.find("Client.Timeout") != std::string_view::npos) {
    return "did not answer in time";
  }
  auto at = e.rfind(": ");
  if (at == std::string_view::npos) return std::string(e);
  return std::string(e.substr(at + 2));
}

std::vector<std::string> robots_sitemaps(std::string_view robots) {
  std::vector<std::string> out;
  for (const std::string& line : base::split(robots, "\n")) {
    // Splits at the first colon, so the colons inside the address stay in the value.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::to_lower(base::trim(std::string_view(line).substr(0, colon))) != "sitemap") {
      continue;
    }
    std::string value(base::trim(std::string_view(line).substr(colon + 1)));
    if (value.size() > 3 && value.starts_with("http")) out.push_back(std::move(value));
    if (out.size() >= kMaxRobotsSitemaps) break;
  }
  return out;
}

SitemapWalk walkSitemaps(const std::vector<std::string>& starts, const SitemapFetch& fetch) {
  struct Entry {
    std::string url;
    int depth = 0;
  };
  SitemapWalk w;
  std::deque<Entry> queue;
  for (const auto& s : starts) queue.push_back({s, 0});
  std::set<std::string> taken;
  while (!queue.empty()) {
    Entry e = std::move(queue.front());
    queue.pop_front();
    // Marked before the fetch, so indexes that point at each other come to an end and a failed
    // address is not tried again.
    if (e.url.empty() || !taken.insert(e.url).second) continue;
    // Tested after the duplicate check, so cut is set here only when a new address is left over:
    // exactly 50 files with nothing new queued is not a cut.
    if (w.files >= kMaxFiles) {
      w.cut = "stopped after " + std::to_string(kMaxFiles) + " sitemaps";
      break;
    }
    Fetched f = fetch(e.url, kSitemapLimit);
    if (f.status != 200 || !f.error.empty()) continue;
    if (w.first.empty()) w.first = e.url;
    ++w.files;
    bool index = f.body.find("<sitemapindex") != std::string::npos;
    if (index) ++w.indexes;
    // Both pieces are views into f.body, so an address is copied before it is queued;
    // FindAndConsume moves input past each match, which ends the loop.
    re2::StringPiece input(f.body);
    re2::StringPiece loc;
    int found = 0;
    while (RE2::FindAndConsume(&input, loc_pattern(), &loc)) {
      ++found;
      if (!index) continue;
      if (e.depth < kMaxDepth && queue.size() < kMaxQueued) {
        queue.push_back(
            {std::string(base::trim(std::string_view(loc.data(), loc.size()))), e.depth + 1});
      }
    }
    if (index) {
      if (e.depth >= kMaxDepth) w.cut = "stopped at " + std::to_string(kMaxDepth) + " levels deep";
    } else {
      w.links += found;
    }
  }
  return w;
}

std::vector<Result> Sitemap(const base::Context& parent, Options o, SitemapParams p,
                            base::Time now) {
  // At least 90 s for the whole check: a time-out of 30 s becomes 90 s, one of 120 s stays.
  base::Duration limit = std::max<base::Duration>(timeout(o), 90s);
  base::Context ctx = parent.with_timeout(limit);
  auto start = Clock::now();
  std::string domain = base::lower(p.Domain);
  std::string last_timeout;
  auto fetch = [&](const std::string& url, size_t body_limit) {
    GetRequest req;
    req.url = url;
    req.headers = {{"User-Agent", userAgent(o)}};
    req.limit = body_limit;
    // Each request has the check's whole time-out of its own, within the check's deadline.
    base::Context request_ctx = ctx.with_timeout(limit);
    Fetched f;
    auto got = guarded_get(request_ctx, o, req);
    if (!got) {
      f.error = got.error().text;
    } else if (got->body_fault) {
      // Leaves the status unset, so the walk skips the file instead of counting links from a
      // faulty body.
      f.error = got->body_fault->text;
    } else {
      f.status = got->status;
      f.body = std::move(got->body);
    }
    return f;
  };

  std::vector<std::string> notes;
  ExtraWriter extra;
  Fetched robots = fetch("https://" + domain + "/robots.txt", kRobotsLimit);
  extra.set("robots", robots.error.empty() && robots.status == 200 ? "true" : "false");
  std::vector<std::string> starts;
  if (!robots.error.empty() && isTimeout(robots.error)) {
    notes.push_back("robots.txt: " + shortErr(robots.error));
  } else if (!robots.error.empty() || robots.status != 200) {
    notes.push_back("no robots.txt");
  } else {
    starts = robots_sitemaps(robots.body);
  }
  // Also reached when robots.txt names no usable sitemap; when it names one that fails, this
  // address is not tried.
  if (starts.empty()) starts = {"https://" + domain + "/sitemap.xml"};

  SitemapWalk w = walkSitemaps(starts, [&](const std::string& url, size_t body_limit) {
    Fetched f = fetch(url, body_limit);
    if (!f.error.empty() && isTimeout(f.error)) last_timeout = f.error;
    return f;
  });

  Result r;
  r.TS = now;
  r.Pair = "single";
  r.Status = "ok";
  r.Total = Clock::now() - start;
  if (w.first.empty()) {
    // After a time-out a sitemap may still exist, so the "no-sitemap" problem is raised only when
    // no sitemap fetch timed out.
    if (!last_timeout.empty()) {
      std::string s = shortErr(last_timeout);
      notes.push_back("sitemap: " + s);
      extra.set("sitemap_error", json_string(s));
    } else {
      notes.push_back("no sitemap");
      r.Problems = {"no-sitemap"};
    }
  } else {
    // Total spans robots.txt and the whole walk, not one file's answer.
    if (r.Total > 5s) {
      notes.push_back("sitemap answered in " + rounded_text(r.Total, 1s) + " (" +
                      std::to_string(w.links) + " links)");
    }
    extra.set("sitemap", json_string(w.first));
    extra.set("links", std::to_string(w.links));
    extra.set("sitemap_files", std::to_string(w.files));
    if (w.indexes > 0) extra.set("sitemap_indexes", std::to_string(w.indexes));
    if (!w.cut.empty()) {
      extra.set("sitemap_cut", json_string(w.cut));
      notes.push_back(std::to_string(w.links) + " links over " + std::to_string(w.files) +
                      " sitemaps — " + w.cut);
    }
  }
  r.Error = base::join(notes, "; ");
  r.Extra = extra.text();
  return {r};
}

}  // namespace kestrane::checks
