// The preset queue: site presets applied in the background, one site at a time, by a single
// drain task; the search for sites without checks; the start-up and housekeeping feeds.
#include <chrono>

#include "engine/impl.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kPresetLimit = 60s;
constexpr auto kPresetPause = 200ms;
constexpr int kProgressEvery = 25;
constexpr std::size_t kWithoutChecksMax = 500;

}  // namespace

void EngineImpl::QueuePresets(const std::vector<std::string>& domains) {
  if (domains.empty()) return;
  std::size_t waiting = 0;
  std::jthread finished;
  {
    std::lock_guard lock(presetMu_);
    // Once the service stops, queued domains are lost like those still waiting; housekeeping
    // finds their sites again after the next start.
    if (presetStopped_) return;
    presetQ_.insert(presetQ_.end(), domains.begin(), domains.end());
    waiting = presetQ_.size();
    if (!presetOn_) {
      presetOn_ = true;
      // The previous drain task left its loop when it cleared presetOn_; it is joined below.
      finished = std::move(presetTask_);
      presetTask_ = std::jthread([this] { drainPresets(); });
    }
  }
  log_.info("presets queued", {base::Attr("sites", static_cast<std::int64_t>(domains.size())),
                               base::Attr("waiting", static_cast<std::int64_t>(waiting))});
  if (finished.joinable()) finished.join();
}

std::int64_t EngineImpl::PresetsPending() const {
  std::lock_guard lock(presetMu_);
  return static_cast<std::int64_t>(presetQ_.size()) + (presetOn_ ? 1 : 0);
}

void EngineImpl::drainPresets() {
  std::int64_t built = 0;
  std::int64_t failed = 0;
  for (;;) {
    std::string domain;
    std::size_t left = 0;
    {
      std::lock_guard lock(presetMu_);
      // The emptiness test and the clearing of the flag are one step, so a domain queued at
      // any moment is either taken here or starts a new task.
      if (presetQ_.empty() || presetStopped_) {
        presetOn_ = false;
        break;
      }
      domain = std::move(presetQ_.front());
      presetQ_.pop_front();
      left = presetQ_.size();
    }
    const base::Context ctx = presetCtx_.with_timeout(kPresetLimit);
    auto r = ApplySitePreset(ctx, store::Global(), domain, base::now(Now));
    ctx.cancel();
    if (!r) {
      log_.warn("preset", {base::Attr("site", domain), base::Attr("err", r.error())});
      ++failed;
    } else {
      ++built;
    }
    if ((built + failed) % kProgressEvery == 0) {
      log_.info("presets", {base::Attr("built", built), base::Attr("failed", failed),
                            base::Attr("left", static_cast<std::int64_t>(left))});
    }
    // Also after the last site; a stop ends the pause at once.
    presetCtx_.sleep_for(kPresetPause);
  }
  if (built + failed > 0) {
    log_.info("presets built", {base::Attr("sites", built), base::Attr("failed", failed)});
  }
}

void EngineImpl::stopPresets() {
  std::jthread drainer;
  {
    std::lock_guard lock(presetMu_);
    presetStopped_ = true;
    presetQ_.clear();
    drainer = std::move(presetTask_);
  }
  presetCtx_.cancel();
  if (drainer.joinable()) drainer.join();
}

std::vector<std::string> EngineImpl::sitesWithoutChecks() {
  std::vector<std::string> out;
  const store::Scope global = store::Global();
  auto sites = store::Sites(st_, global, store::SiteFilter{});
  if (!sites) return out;
  for (const auto& s : *sites) {
    if (s.Host == 0 || s.Status == "paused") continue;
    store::MonitorFilter f;
    f.Site = s.ID;
    auto monitors = store::Monitors(st_, global, f);
    if (!monitors || !monitors->empty()) continue;
    out.push_back(s.Domain);
    if (out.size() >= kWithoutChecksMax) break;
  }
  return out;
}

void EngineImpl::catchUpSitePresets() {
  std::vector<std::string> domains;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : plan_) {
      if (p->TargetRow.Kind != "dns" || p->site == 0) continue;
      const auto params = objectOf(p->TargetRow.Params);
      const auto all_ns = params.find("all_ns");
      if (all_ns != params.end() && all_ns->is_boolean() && all_ns->get<bool>()) continue;
      bool preset = false;
      for (const auto& m : p->monitors) preset = preset || m.Source == "preset:dns";
      if (!preset) continue;
      auto site = store::SiteByID(st_, store::Global(), p->site);
      if (!site || site->Preset == "unhosted" || site->Archived != base::Time{}) continue;
      domains.push_back(site->Domain);
    }
  }
  if (domains.empty()) return;
  log_.info("dns checks rebuilt to ask every name server",
            {base::Attr("sites", static_cast<std::int64_t>(domains.size()))});
  QueuePresets(domains);
}

void EngineImpl::presetChores(base::Time now) {
  if (PresetsPending() == 0) {
    auto domains = sitesWithoutChecks();
    if (!domains.empty()) {
      log_.info("sites with no check yet",
                {base::Attr("sites", static_cast<std::int64_t>(domains.size()))});
      QueuePresets(domains);
    }
  }

  const store::Scope global = store::Global();
  auto hosts = store::Hosts(st_, global, "", "", false);
  if (!hosts) return;
  for (const auto& h : *hosts) {
    if (!store::AgentByHost(st_, h.ID)) continue;
    if (auto r = ApplyHostPreset(global, h.Name, now); !r) {
      log_.warn("host presets", {base::Attr("host", h.Name), base::Attr("err", r.error())});
    }
  }
}

}  // namespace kestrane::engine
