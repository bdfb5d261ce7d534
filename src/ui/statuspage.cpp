// Serving public status pages from memory: a keeper task renders every page once the engine
// is ready and renders again, a second ahead, each page that is about to go stale, so that a
// stranger is answered with bytes already there. A signed-in viewer gets a rendering of their
// own, with console links, that the cache never sees.
//
// The cache's mutex is held for one map operation at a time; pages are computed and rendered
// without it, so the keeper and visitors may render the same page at once, and the later
// store keeps the later visit.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyPoll = 200ms;
constexpr auto kTick = 1s;
constexpr auto kUnvisited = 900s;
constexpr auto kLead = 2s;

struct due {
  std::string slug;
  base::Time asked{};
};

}  // namespace

std::optional<cachedStatus> UI::renderStatus(const store::StatusPage& page, base::Time now,
                                             base::Time asked) {
  if (!eng_.Ready()) return std::nullopt;
  // The request carries no cookie, so nothing of any viewer can enter the shared bytes.
  http::Request bare("GET", "/status/" + pathSegment(page.Slug));
  ui::page p;
  p.Title = page.Title;
  p.Nav = "status";
  p.Public = true;
  p.Refresh = page.Refresh;
  p.Data = statusContentData(statusData(page, now, false));
  std::string body;
  platform::tmpl::StringSink sink(body);
  if (!renderInto(sink, bare, "status", std::move(p))) return std::nullopt;
  cachedStatus entry{sharedBytes(std::move(body)), now + std::chrono::seconds(page.Refresh), asked};
  std::lock_guard lock(status.mu);
  const auto old = status.pages.find(page.Slug);
  if (old != status.pages.end() && old->second.asked > entry.asked) entry.asked = old->second.asked;
  status.pages[page.Slug] = entry;
  return entry;
}

void UI::keepStatusPages() {
  const base::Time t = now();
  std::vector<due> picked;
  {
    std::lock_guard lock(status.mu);
    for (auto it = status.pages.begin(); it != status.pages.end();) {
      if (t - it->second.asked > kUnvisited) {
        it = status.pages.erase(it);
        continue;
      }
      if (t + kLead > it->second.until) picked.push_back({it->first, it->second.asked});
      ++it;
    }
  }
  std::sort(picked.begin(), picked.end(),
            [](const due& a, const due& b) { return a.slug < b.slug; });
  const auto drop = [this](const std::string& slug) {
    std::lock_guard lock(status.mu);
    status.pages.erase(slug);
  };
  for (const due& d : picked) {
    auto page = store::StatusPageBySlug(st_, d.slug);
    if (!page) {
      drop(d.slug);
      continue;
    }
    if (renderStatus(*page, now(), d.asked)) continue;
    log_.warn("status page: rendering failed, it will be computed on demand",
              {base::Attr("page", d.slug)});
    drop(d.slug);
  }
}

void UI::KeepStatusPages(const base::Context& ctx) {
  while (!eng_.Ready()) {
    if (ctx.sleep_for(kReadyPoll)) return;
  }
  auto pages = store::StatusPages(st_, store::Global());
  if (!pages) {
    log_.warn("status pages: cannot list them to keep them warm",
              {base::Attr("err", pages.error())});
  } else {
    for (const store::StatusPage& page : *pages) {
      if (ctx.done()) return;
      const base::Time t = now();
      if (!renderStatus(page, t, t)) {
        log_.warn("status page: first rendering failed", {base::Attr("page", page.Slug)});
      }
    }
  }
  // A pass runs after the previous one ended: a slow pass delays the next, never overlaps it.
  auto next = std::chrono::steady_clock::now() + kTick;
  while (!ctx.sleep_for(next - std::chrono::steady_clock::now())) {
    keepStatusPages();
    next += kTick;
    const auto late = std::chrono::steady_clock::now();
    if (next < late) next = late;
  }
}

void UI::statusPage(http::ResponseWriter& w, http::Request& r) {
  std::string_view slug = r.path_value("slug");
  if (slug.size() >= 5 && slug.ends_with(".json")) slug.remove_suffix(5);
  // The record without its lines tells a retired page and is all an answer from the cache
  // needs; the lines are read only for a rendering.
  auto head = store::StatusPageHeadBySlug(st_, slug);
  if (!head) return http::error(w, "404 page not found", 404);
  const base::Time t = now();
  if (sessions_.Get(r, t)) {
    auto page = store::StatusPageBySlug(st_, slug);
    if (!page) return http::error(w, "404 page not found", 404);
    ui::page p;
    p.Title = page->Title;
    p.Nav = "status";
    p.Public = true;
    p.Refresh = page->Refresh;
    p.Data = statusContentData(statusData(*page, t, true));
    std::string body;
    platform::tmpl::StringSink sink(body);
    if (!renderInto(sink, r, "status", std::move(p))) {
      return http::error(w, "cannot render", 500);
    }
    return writeStatus(w, body, std::chrono::seconds(page->Refresh), true);
  }

  std::optional<cachedStatus> hit;
  {
    std::lock_guard lock(status.mu);
    const auto it = status.pages.find(head->Slug);
    if (it != status.pages.end()) {
      it->second.asked = t;
      if (t < it->second.until) hit = it->second;
    }
  }
  if (hit) return writeStatus(w, hit->body, hit->until - t, false);
  if (!eng_.Ready()) {
    w.headers().set("Retry-After", "5");
    w.headers().set("Cache-Control", "no-store");
    return http::error(w, "The status is being refreshed — reload in a few seconds.", 503);
  }
  auto page = store::StatusPageBySlug(st_, slug);
  if (!page) return http::error(w, "404 page not found", 404);
  auto fresh = renderStatus(*page, t, t);
  if (!fresh) return http::error(w, "cannot render", 500);
  writeStatus(w, fresh->body, fresh->until - t, false);
}

std::string UI::publicBase(const http::Request& r) const {
  std::string base = eng_.Config().PublicBase();
  if (!base.empty()) return base;
  std::string_view proto = r.header("X-Forwarded-Proto");
  proto = base::trim(proto.substr(0, proto.find(',')));
  const bool https = base::to_lower(proto) == "https";
  return std::string(https ? "https" : "http") + "://" + std::string(r.host());
}

}  // namespace kestrane::ui
