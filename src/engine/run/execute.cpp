// Execution of one run: deadline, probe settings, the check of the kind, the HTTP road with
// its warm partner, page-signature verdicts, completion of the results and the hand-over to
// settling.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cdn/cdn.hpp"
#include "checks/checks.hpp"
#include "checks/http.hpp"
#include "checks/ssrf.hpp"
#include "checks/tls.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "platform/url/url.hpp"
#include "secrets/key.hpp"
#include "signatures/signatures.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

// The deadline a run gets beyond its check's own timeout.
constexpr auto kGrace = 5s;
// How long after its cold request a warm partner is made.
constexpr auto kWarmAfter = 2s;

// Empty when no edge set is loaded, which callers treat like an address outside every edge.
std::string edgeOf(const std::shared_ptr<const cdn::Set>& edges, const std::string& address) {
  return edges ? edges->OfString(address) : std::string();
}

// The name must be given in lower case, because only the header's side is lowered. A header with
// an empty value counts as absent, though a later one of the same name with a value still matches.
bool has_header(const std::optional<std::vector<platform::net::Header>>& headers,
                std::string_view name) {
  if (!headers) return false;
  for (const auto& [k, v] : *headers) {
    if (base::to_lower(k) == name && !v.empty()) return true;
  }
  return false;
}

}  // namespace

// True only for an error of kind canceled. A context ended for another reason does not match, and
// execute settles such a run like any other.
bool cancelled(const base::Context& ctx) { return ctx.err().is(base::ErrKind::canceled); }

// The result for a check that could not be made at all: "unknown" rather than "down", because
// nothing was learned about the target.
checks::Result unmade(base::Time now, std::string error) {
  checks::Result r;
  r.TS = now;
  r.Status = "unknown";
  r.ErrorClass = "protocol";
  r.Error = std::move(error);
  return r;
}

bool pairDecision(std::string_view mode, bool asked, const std::vector<checks::HTTPOutcome>& cold,
                  base::Duration over) {
  if (asked) return mode != "off";
  if (mode == "auto" && !cold.empty()) {
    return cold.front().Result.Status != "down" && cold.front().Result.Total > over;
  }
  return false;
}

// Falls back to the text as given when it does not parse or has no host, so a caller always has
// something to show or look up.
std::string hostOf(std::string_view url) {
  auto u = platform::url::parse(url);
  if (!u || u->host.empty()) return std::string(url);
  return u->host;
}

// A monitor's own timeout can shorten the kind's but not extend it, and 0 means none is set: with
// 30s for the kind, 10 gives 10s and 60 gives 30s. The floor for sitemaps comes last and so beats
// both: there 10 gives 90s.
base::Duration EngineImpl::timeoutFor(const planned& p) const {
  base::Duration t = cfg_.TimeoutFor(p.TargetRow.Kind);
  const base::Duration own = std::chrono::seconds(p.Timeout);
  if (p.Timeout > 0 && own <= t) t = own;
  if (p.TargetRow.Kind == "sitemap" && t < 90s) t = 90s;
  return t;
}

// Copies what the inventory can change under mu_ and builds the rest without the lock. The
// callbacks hold a pointer to the engine, so the options must not outlive it.
checks::Options EngineImpl::options(const planned& p) {
  std::shared_ptr<const std::unordered_set<std::string>> allowed;
  std::vector<platform::net::IP> own;
  bool exempt = false;
  {
    std::lock_guard lock(mu_);
    // Copies the pointer, not the set; the run keeps this set alive and unchanged even if the
    // engine puts another in its place.
    allowed = allowed_;
    own = own_;
    exempt = spfExempt_.contains(p.host);
  }
  checks::Options o;
  o.Resolvers = cfg_.ResolverAddrs();
  o.ResolverPatience = cfg_.ResolverPatience();
  o.WalkTimeout = cfg_.WalkTimeout();
  o.Timeout = timeoutFor(p);
  o.Slow = p.slow;
  o.UserAgent = cfg_.UserAgentString(version_);
  // The edge set is read at each call, so a refresh reaches runs already under way.
  o.EdgeOf = [this](const std::string& address) { return edgeOf(Edges(), address); };
  o.MaxBody = cfg_.checks.evidence;
  // Addresses declared on inventory hosts are the hosting servers' own, which only the
  // operators' checks may reach: a customer's check is held to the guard's plain rule,
  // whatever the operators watch at the same address.
  if (store::KeyOwner(p.TargetRow.Key) == 0) {
    o.Allow = [allowed](const platform::net::IP& ip) {
      return allowed->contains(ip.unmap().text());
    };
  }
  o.Own = std::move(own);
  o.SPFInclude = exempt ? std::string() : cfg_.SPFInclude();
  o.CertWarnDays = p.certWarn;
  o.CertNoticeDays = p.certNotice;
  o.CertAlertDays = p.certAlert;
  // ownNameserver takes mu_ when called, so a check must not reach it from code that already holds
  // that lock.
  o.OwnNS = [this](const std::string& name) { return ownNameserver(name); };
  o.Dialer = Dial;  // provisioning: a replacement dialer (tests)
  return o;
}

namespace {

// The literal addresses a target's parameters name: a URL's host, a host, a resolver with or
// without its port. Names are left to the run, which resolves them.
std::vector<platform::net::IP> literal_addresses(const store::Target& t) {
  std::vector<platform::net::IP> out;
  // Parsing without exceptions: malformed text yields a discarded value, which is no object, and
  // the function returns an empty list.
  auto params = nlohmann::json::parse(t.Params.empty() ? "{}" : t.Params, nullptr, false);
  if (!params.is_object()) return out;
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> hosts{text("host")};
  if (const std::string url = text("url"); !url.empty()) {
    if (auto u = platform::url::parse(url)) hosts.push_back(u->host);
  }
  if (std::string r = text("resolver"); !r.empty()) {
    // "[v6]:port", "v4:port" or a bare address.
    if (r.front() == '[') {
      // For "[2001:db8::1]:53" the bracket closes at index 12, so 11 characters from index 1 give
      // "2001:db8::1". With no closing bracket the rest of the text is taken.
      r = r.substr(1, r.find(']') == std::string::npos ? r.npos : r.find(']') - 1);
    } else if (std::count(r.begin(), r.end(), ':') == 1) {
      r = r.substr(0, r.find(':'));
    }
    hosts.push_back(r);
  }
  for (const std::string& h : hosts) {
    if (auto ip = platform::net::IP::parse(h)) out.push_back(*ip);
  }
  return out;
}

}  // namespace

// Returns the text of the first refusal, or an empty string when no literal address is refused. A
// host given by name is not judged here, so an empty answer says nothing about where that name
// leads.
std::string EngineImpl::GuardRefusal(const store::Target& t, std::int64_t owner) const {
  // The operators' checks may reach the addresses declared on inventory hosts, which change
  // with the inventory; only a customer's are held to the plain rule, known now.
  if (owner == 0) return {};
  checks::Options o;
  {
    std::lock_guard lock(mu_);
    // Only the own addresses are filled in; Allow stays unset, so no exception for inventory hosts
    // applies.
    o.Own = own_;
  }
  for (const auto& ip : literal_addresses(t)) {
    if (auto refused = checks::Validate(ip, o)) return refused->text();
  }
  return {};
}

// Picks the address family of a run. A requested family wins; 0 comes back when there is no host
// or it does not resolve, which leaves the choice to the check. A host with both families gets
// them in turn, one per run, so each road is tested.
int EngineImpl::alternate(const base::Context& ctx, const checks::Options& o,
                          const std::shared_ptr<planned>& p, const std::string& host,
                          int requested) {
  if (requested != 0) return requested;
  if (host.empty()) return 0;
  auto addrs = checks::resolve_ips(ctx, o, host);
  if (!addrs) return 0;
  bool v4 = false, v6 = false;
  for (const auto& a : *addrs) (a.family == 4 ? v4 : v6) = true;
  if (v4 && v6) {
    std::lock_guard lock(mu_);
    // Kept on the shared plan and not on the run's snapshot, which is gone before the next run:
    // after 4 comes 6, after any other value 4.
    p->lastFam = p->lastFam == 4 ? 6 : 4;
    return p->lastFam;
  }
  return v6 && !v4 ? 6 : 4;
}

// The configured answer comes first. Then the name is brought to the form of the host table, so "
// NS1.Example.net." is looked up as "ns1.example.net". An empty answer means the server is not
// ours.
std::string EngineImpl::ownNameserver(std::string_view name) {
  if (std::string set = cfg_.OwnNameserver(name); !set.empty()) return set;
  std::string n = base::to_lower(base::trim(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  std::lock_guard lock(mu_);
  return hostNames_.contains(n) ? "our own machines" : "";
}

base::Result<std::string> EngineImpl::openSealed(std::string_view sealed) const {
  // The stored text comes without its prefix, which is put back here because the key expects it;
  // text that still carries it would get it twice.
  if (key_ == nullptr) return base::fail("no secret key");
  return key_->OpenText(std::string(secrets::kSealedPrefix) + std::string(sealed));
}

// Turns a known page into a verdict, replacing what the status code alone suggested: a parking
// page served with 200 becomes "down". A result without an HTTP status never got a page and keeps
// its transport error.
void EngineImpl::recognise(checks::HTTPOutcome& out) const {
  checks::Result& r = out.Result;
  if (r.HTTPStatus == 0) return;
  std::optional<signatures::Match> m;
  if (sigs_ != nullptr) {
    // A static empty list lets both arms of the choice below be references, so the headers are not
    // copied.
    static const std::vector<platform::net::Header> none;
    const auto& headers = out.Headers ? *out.Headers : none;
    m = sigs_->Match(r.HTTPStatus, headers, out.Body, checks::Title(out.Body));
  }
  if (m) {
    r.Signature = m->ID;
    // Cleared for every match, also for a class that no branch below names; such a result keeps
    // its status and error and only gains the signature.
    r.Problems.clear();
    auto set = [&](std::string status, std::string cls, std::string error,
                   std::vector<std::string> problems) {
      r.Status = std::move(status);
      r.ErrorClass = std::move(cls);
      r.Error = std::move(error);
      r.Problems = std::move(problems);
    };
    const std::string& c = m->Class;
    if (c == "error") {
      // Tested ahead of the CDN case, which would otherwise report these codes as "shielded". So
      // 522 is "down" with class "connect", 503 behind a CDN is "shielded", and 500 without one is
      // "down" with class "content".
      if (r.HTTPStatus >= 521 && r.HTTPStatus <= 526) {
        set("down", "connect",
            fmt::format("{} could not reach the site (HTTP {})", m->Software, r.HTTPStatus),
            {"server-error"});
      } else if (!r.CDN.empty() && r.HTTPStatus >= 500) {
        set("shielded", "", m->Software + " error page (edge)", {});
      } else {
        set("down", "content", m->Software + " error page", {"server-error"});
      }
    } else if (c == "parked" || c == "default" || c == "suspended") {
      set("down", "content", m->Software + " " + c + " page", {});
    } else if (c == "challenge") {
      set("shielded", "", m->Software + " challenge", {});
    } else if (c == "coming-soon" || c == "maintenance") {
      set("maintenance", "", m->Software + " " + c + " page", {"holding-page"});
    }
    // A matched signature is final: the Retry-After rule below applies only to pages no signature
    // knows.
    return;
  }
  if (r.HTTPStatus == 503 && has_header(out.Headers, "retry-after")) {
    r.Status = "maintenance";
    r.ErrorClass.clear();
    r.Error = "503 with Retry-After";
    r.Signature = "retry-after";
    r.Problems = {"holding-page"};
  }
}

// Fills in the round-trip time with one burst per distinct address, so a cold and a warm result
// from the same address share one measurement. Without a Burst function the results stay as they
// are.
void EngineImpl::baseline(const base::Context& ctx, std::vector<checks::HTTPOutcome>& outs) {
  if (!Burst) return;
  std::map<std::string, base::Duration> held;
  for (auto& out : outs) {
    const std::string& address = out.Result.Address;
    if (address.empty()) continue;
    if (auto it = held.find(address); it != held.end()) {
      if (it->second.count() > 0) out.Result.RTT = it->second;
      continue;
    }
    auto ip = platform::net::IP::parse(address);
    if (!ip) continue;
    auto median = Burst(ctx, *ip);
    // A failed burst is remembered as zero, so the address is not tried again in this run and its
    // results keep the RTT they had.
    held[address] = median ? *median : base::Duration(0);
    if (median && median->count() > 0) out.Result.RTT = *median;
  }
}

void EngineImpl::httpRoad(const base::Context& ctx, const checks::Options& o,
                          const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
                          std::vector<checks::HTTPOutcome>& outs) {
  checks::HTTPParams hp = lenient_http_params(snap.TargetRow.Params);
  hp.Family = alternate(ctx, o, p, hostOf(hp.URL), hp.Family);
  // Overrides both the alternation and a family the parameters ask for when the target belongs to
  // a host.
  if (snap.TargetRow.OwnerHost != 0) hp.Family = 0;

  outs = checks::run_guarded(
      "http", now, [&] { return checks::HTTP(ctx, o, hp, now); }, log_);
  // The test for "down" is repeated because a pair that was asked for passes pairDecision without
  // a look at the cold result.
  if (pairDecision(cfg_.PairedMode(), hp.Paired, outs, cfg_.PairedOver()) && !outs.empty() &&
      outs.front().Result.Status != "down") {
    // The warm request is made even when the run's context ends during the pause: it then
    // fails fast and the run is judged as a whole.
    ctx.sleep_for(kWarmAfter);
    std::vector<checks::HTTPOutcome> warm = checks::run_guarded(
        "http", now, [&] { return checks::HTTP(ctx, o, hp, now + kWarmAfter); }, log_);
    for (auto& c : outs) c.Result.Pair = "cold";
    for (auto& w : warm) {
      w.Result.Pair = "warm";
      // Only the warm result carries the id: the run's start in milliseconds, the time the cold
      // request was given, which ties the two together.
      w.Result.PairID = base::to_millis(now);
      outs.push_back(std::move(w));
    }
  }
  // Comes after the pairing, which therefore rests on the check's raw status, and covers cold and
  // warm results alike.
  for (auto& out : outs) recognise(out);
  if (cfg_.checks.PingOn()) baseline(ctx, outs);
}

// Runs the check of the target's kind. An http run fills both outcomes and results, the other
// kinds only results; a certificate met on the way goes into found for passOn.
void EngineImpl::probe(const base::Context& ctx, const checks::Options& o,
                       const std::shared_ptr<planned>& p, const planned& snap, base::Time now,
                       std::vector<checks::Result>& results,
                       std::vector<checks::HTTPOutcome>& outcomes, Findings& found) {
  const std::string& kind = snap.TargetRow.Kind;
  // Every check call goes through the checks' own boundary (run_guarded); this one covers the
  // engine's steps around them (parameters, verdicts, baseline), so that nothing a peer sends
  // or a step does can end the worker, the loop or the process. What escapes becomes the same
  // "unknown" result.
  try {
    if (kind == "http") {
      httpRoad(ctx, o, p, snap, now, outcomes);
      // These are copies, so a later change to an outcome's result does not reach the list;
      // execute completes both.
      for (const auto& out : outcomes) results.push_back(out.Result);
      if (!outcomes.empty() && outcomes.front().Cert) {
        found.cert = outcomes.front().Cert;
        found.certHost = hostOf(lenient_http_params(snap.TargetRow.Params).URL);
      }
    } else if (kind == "tls") {
      checks::TLSParams tp = lenient_tls_params(snap.TargetRow.Params);
      tp.Family = alternate(ctx, o, p, tp.Host, tp.Family);
      if (snap.TargetRow.OwnerHost != 0) tp.Family = 0;
      results = checks::run_guarded(
          "tls", now, [&] { return checks::TLS(ctx, o, tp, now); }, log_);
      if (!results.empty()) {
        // The TLS check has no certificate field like the http outcome's; its certificate is read
        // back from the JSON in Extra.
        const nlohmann::json extra = objectOf(results.front().Extra);
        if (auto c = extra.find("cert"); c != extra.end()) {
          found.cert = certInfoOf(*c);
          found.certHost = tp.Host;
        }
      }
    } else if (!runKind(ctx, o, p, snap, now, results, found)) {
      results = {unmade(now, "unknown check kind " + kind)};
    }
  } catch (const std::exception& e) {
    results = {checks::internal_error(kind, now, e.what(), log_)};
    // Outcomes gathered before the failure are dropped too, so settling does not see them beside a
    // result that says the check broke.
    outcomes.clear();
  } catch (...) {
    results = {checks::internal_error(kind, now, "unknown exception", log_)};
    outcomes.clear();
  }
}

// Carries one run from the plan to its stored result: snapshot, probe, completion, settling, then
// the follow-up steps. A run cancelled from outside ends before settling and leaves no result.
void EngineImpl::execute(const base::Context& ctx, const std::shared_ptr<planned>& p,
                         const scheduler::Run& run, base::Time now) {
  planned snap;
  {
    std::lock_guard lock(mu_);
    // The run works from this copy without the lock, whatever changes in the plan meanwhile. The
    // shared plan is still passed along for what must outlast the run, such as the last family
    // used.
    snap = *p;
  }
  // A check with a 10s timeout gets 15s in all, so its own timeout fires first and can report what
  // was slow. The pause and the warm request of a pair share this same deadline.
  const base::Context rctx = ctx.with_timeout(timeoutFor(snap) + kGrace);
  const checks::Options o = options(snap);

  std::vector<checks::Result> results;
  std::vector<checks::HTTPOutcome> outcomes;
  Findings found;
  const auto probed = std::chrono::steady_clock::now();
  probe(rctx, o, p, snap, now, results, outcomes, found);
  const auto settling = std::chrono::steady_clock::now();
  RunClock::add(clock_.check, settling - probed);

  // Read once, so all results of the run are matched against the same edge set.
  const auto edges = Edges();
  auto complete = [&](checks::Result& r) {
    r.Host = snap.host;
    r.Target = snap.TargetRow.ID;
    // Only the http road marks "cold" and "warm"; everything else is "single".
    if (r.Pair.empty()) r.Pair = "single";
    if (r.CDN.empty()) r.CDN = edgeOf(edges, r.Address);
  };
  for (auto& r : results) complete(r);
  for (auto& out : outcomes) complete(out.Result);

  // Has to come before settle, or a service stop would be stored as a failure of the target. A run
  // that merely ran out of time goes on and is judged.
  if (rctx.done() && cancelled(rctx)) {
    log_.debug("run dropped: the server stopped asking", {base::Attr("target", snap.TargetRow.ID)});
    // Relaxed order is enough, as the counter guards no other data.
    clock_.dropped.fetch_add(1, std::memory_order_relaxed);
    rctx.cancel();
    return;
  }
  settle(p, run, results, outcomes, now);
  RunClock::add(clock_.settle, std::chrono::steady_clock::now() - settling);
  clock_.settled.fetch_add(1, std::memory_order_relaxed);
  rctx.cancel();
  passOn(p, snap, found, now);
}

void EngineImpl::passOn(const std::shared_ptr<planned>& p, const planned& snap,
                        const Findings& found, base::Time now) {
  // The run is settled by now: what fails here is the snapshot's own trouble, never the run's.
  auto step = [&](std::string_view what, auto&& fn) {
    // Each step has its own guard, so a failed DNS snapshot does not keep the arrival test or the
    // certificate step from running.
    try {
      fn();
    } catch (const std::exception& e) {
      log_.error(what, {base::Attr("target", snap.TargetRow.ID), base::Attr("err", e.what())});
    } catch (...) {
      log_.error(what,
                 {base::Attr("target", snap.TargetRow.ID), base::Attr("err", "unknown exception")});
    }
  };
  if (found.dns) {
    step("dns snapshot step failed", [&] { snapshotDNS(found.dnsName, *found.dns, now); });
    step("arrival test failed", [&] { nameArrived(snap, *found.dns, now); });
  }
  if (found.rdap) {
    step("rdap snapshot step failed", [&] { snapshotRDAP(found.rdapDomain, *found.rdap, now); });
  }
  if (found.cert) {
    step("cert snapshot step failed", [&] { seeCert(p, found.certHost, *found.cert, now); });
  }
}

}  // namespace kestrane::engine
