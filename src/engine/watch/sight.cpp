// The reference-address watch: every 20 s a sweep pings the configured reference addresses in
// order; two sweeps in a row without an answer make monitoring blind (no incident opens and no
// alert leaves), and the first answer afterwards ends it and rechecks everything that looked
// wrong. Sweeps run one after another on a task of their own, so the loop never waits on ICMP.
#include "base/text.hpp"
#include "checks/ping.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/watch/internal.hpp"
#include "store/history/events.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

// The spacing of sweep starts.
constexpr auto kSweepEvery = 20s;
// The ping of one reference: 3 echoes, the whole ping within 5 s.
constexpr int kReferenceEchoes = 3;
constexpr auto kReferenceTimeout = 5s;
// Sweeps in a row without an answer that make monitoring blind.
constexpr int kBlindAfter = 2;

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

store::Event serverEvent(base::Time at, std::string kind, std::string severity,
                         std::string summary) {
  store::Event ev;
  ev.TS = at;
  ev.Kind = std::move(kind);
  ev.SubjectKind = "server";
  ev.SubjectID = 0;
  ev.Severity = std::move(severity);
  ev.Actor = "server";
  ev.Summary = std::move(summary);
  return ev;
}

}  // namespace

void EngineImpl::watchSight(const base::Context& ctx, base::Time now) {
  if (cfg_.reference.empty()) return;
  {
    std::unique_lock lock(blind.mu);
    if (now - blind.lastTry < kSweepEvery) return;
    blind.lastTry = now;
  }
  bool start = false;
  {
    std::lock_guard lock(sweepMu_);
    // The references are read here, on the loop's task, and travel with the request.
    sweepRefs_ = cfg_.reference;
    sweepAsked_ = true;
    if (!sweeperUp_) start = sweeperUp_ = true;
  }
  if (start) startTask([this, ctx] { sweeper(ctx); });
  sweepCv_.notify_all();
}

void EngineImpl::sweeper(const base::Context& ctx) {
  const std::stop_token stop = ctx.token();
  for (;;) {
    std::vector<std::string> refs;
    {
      std::unique_lock lock(sweepMu_);
      sweepCv_.wait(lock, stop, [this] { return sweepAsked_; });
      if (ctx.done()) {
        sweeperUp_ = false;
        return;
      }
      sweepAsked_ = false;
      refs = sweepRefs_;
    }
    const Sweep s = reachAny(ctx, refs);
    if (s.stopped) {
      // Cut short by shutdown: the silence says nothing about the network.
      log_.debug("reference sweep dropped: the server is stopping");
    } else {
      sight(s.reached, s.missed, base::now(Now));
    }
    sweeps_.fetch_add(1);
  }
}

EngineImpl::Sweep EngineImpl::reachAny(const base::Context& ctx,
                                       const std::vector<std::string>& references) {
  checks::Options o;
  o.Resolvers = cfg_.ResolverAddrs();
  o.Timeout = kReferenceTimeout;
  o.UserAgent = cfg_.UserAgentString(version_);
  // Reference addresses may well be private ones.
  o.Allow = [](const platform::net::IP&) { return true; };
  auto answers = [&](const std::string& ref) {
    try {
      if (Reach) return Reach(ctx, ref);
      checks::PingParams p;
      p.Host = ref;
      p.Count = kReferenceEchoes;
      for (const auto& r : checks::Ping(ctx, o, p, base::now(Now))) {
        if (r.Status == "ok") return true;
      }
    } catch (const std::exception& e) {
      log_.error("reference ping", {base::Attr("reference", ref), base::Attr("err", e.what())});
    }
    return false;
  };
  Sweep s;
  for (const auto& ref : references) {
    if (ctx.done()) {
      s.stopped = true;
      return s;
    }
    if (answers(ref)) {
      s.reached = ref;
      return s;
    }
    if (ctx.done()) {
      s.stopped = true;
      return s;
    }
    s.missed.push_back(ref);
  }
  return s;
}

void EngineImpl::sight(const std::string& reached, const std::vector<std::string>& missed,
                       base::Time now) {
  bool was = false, is = false;
  base::Time since{};
  std::string reason;
  {
    std::unique_lock lock(blind.mu);
    was = blind.on;
    since = blind.since;
    if (!reached.empty()) {
      blind.misses = 0;
      blind.on = false;
      blind.reason.clear();
    } else {
      ++blind.misses;
      if (blind.misses >= kBlindAfter && !blind.on) {
        blind.on = true;
        blind.since = now;
        blind.reason = "no reference address answered: " + joined(missed, ", ");
      }
    }
    is = blind.on;
    reason = blind.reason;
  }
  // Logs, events and one-shot runs go out after the blindness lock is released.
  if (is && !was) {
    log_.warn("monitoring blind", {base::Attr("reason", reason)});
    event(serverEvent(now, "monitoring.blind", "critical",
                      "monitoring blind \u2014 " + reason +
                          "; no alert leaves and no incident opens until it can see again"));
  } else if (!is && was) {
    const std::string blind_for = base::duration_text(std::chrono::duration_cast<base::Duration>(
        std::chrono::round<std::chrono::seconds>(now - since)));
    log_.info("monitoring sighted", {base::Attr("blind_for", blind_for)});
    event(serverEvent(now, "monitoring.sighted", "warning",
                      "monitoring can see again after " + blind_for +
                          " \u2014 everything that looked wrong is being checked again"));
    recheckAll(now);
  }
}

std::size_t EngineImpl::recheckAll(base::Time now) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : plan_) {
      if (p->LastStatus != "ok") ids.push_back(id);
    }
  }
  for (const std::int64_t id : ids) sched_->Schedule(id, now, -1, "sighted again");
  log_.info("confirmation round after blindness",
            {base::Attr("targets", static_cast<std::int64_t>(ids.size()))});
  return ids.size();
}

}  // namespace kestrane::engine
