// Applying a host pack: its checks made into monitors pinned to the host, kept in step with
// the pack on later applications.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text.hpp"
#include "checks/dns.hpp"
#include "checks/http.hpp"
#include "checks/mysql.hpp"
#include "checks/ping.hpp"
#include "checks/tcp.hpp"
#include "checks/tls.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/provision/names.hpp"
#include "platform/crypto/crypto.hpp"
#include "secrets/key.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {

namespace {

// Turns a pack's checks into monitors on one host and reconciles them with what earlier
// applications left there. ApplyHostPack holds the host's lock, merges the variables, reads the
// host's monitors whose source starts with this prefix, and has packTarget build a target for a
// check. Comparing target keys then decides whether a monitor is created, replaced or adjusted,
// and what no check claimed is archived last. The prefix plus the role is the identity joining a
// check to its monitor, so changing either cuts existing monitors off from their checks.
constexpr std::string_view kPackSource = "preset:pack:";

// A whole-number parameter: what is not a number (or does not fit) counts as 0.
int wholeParam(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end()) return 0;
  std::string_view text = it->second;
  // from_chars takes a leading "-" but not a "+", so one plus sign is dropped first: "+25" gives
  // 25, while "++25" still fails and gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "25x" parses to 25 but stops before the "x", so it counts as
  // 0, as does an empty text.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string textParam(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// A truth-value parameter is true only when it is exactly "true".
bool truthParam(const std::map<std::string, std::string>& p, const std::string& key) {
  return textParam(p, key) == "true";
}

// The thresholds a pack check gives its monitor: advisory when "core" is false, its chart
// group when it has one.
nlohmann::json packThresholds(const PackCheck& c) {
  nlohmann::json t = nlohmann::json::object();
  // An unset core and a true one both leave the key out. A plain check thus ends as an empty
  // object, which is stored as empty text rather than "{}".
  if (c.Core.has_value() && !*c.Core) t["core"] = false;
  if (!c.Group.empty()) t["group"] = c.Group;
  return t;
}

// Only a boolean false is advisory; a missing key, null or the text "false" all count as core.
bool advisoryIn(const nlohmann::json& thresholds) {
  auto it = thresholds.find("core");
  return it != thresholds.end() && it->is_boolean() && !it->get<bool>();
}

// The group as text, the way both sides are compared: "<nil>" when there is none.
std::string groupText(const nlohmann::json& thresholds) {
  auto it = thresholds.find("group");
  // A missing key and null compare equal, so neither causes a rewrite against a check without a
  // group.
  if (it == thresholds.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return encode(*it).value_or("");
}

// A variable that is present but empty counts as missing; an empty list of requirements is always
// met.
bool missingAny(const std::vector<std::string>& required,
                const std::map<std::string, std::string>& vars) {
  return std::any_of(required.begin(), required.end(), [&](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() || it->second.empty();
  });
}

}  // namespace

// One pass keeps the best site so far: type "principal" beats other types, then the shorter domain
// wins, then the smaller in byte order. Of two principal sites "shop.example.com" and
// "example.com", the second is taken. The full ordering makes the answer independent of the order
// the store lists sites in, so "{served}" does not flip between applications. A failed query or no
// usable site falls back to the registrable domain of the host's name.
std::string EngineImpl::servedZone(const store::Host& h) {
  store::SiteFilter f;
  f.Host = h.Name;
  auto sites = store::Sites(st_, store::Global(), f);
  const store::Site* best = nullptr;
  if (sites) {
    for (const store::Site& s : *sites) {
      // Archived sites, sites with any panel state set and sites without a domain are no
      // candidates.
      if (!base::is_zero(s.Archived) || !s.PanelState.empty() || s.Domain.empty()) continue;
      if (best == nullptr) {
        best = &s;
        continue;
      }
      const bool principal = s.Type == "principal", bestPrincipal = best->Type == "principal";
      if (principal != bestPrincipal) {
        if (principal) best = &s;
        continue;
      }
      if (s.Domain.size() != best->Domain.size()) {
        if (s.Domain.size() < best->Domain.size()) best = &s;
        continue;
      }
      if (s.Domain < best->Domain) best = &s;
    }
  }
  return best != nullptr ? best->Domain : registrable(h.Name);
}

// Fills the placeholders of the parameter values, then copies the ones the kind knows into its
// typed record. A parameter the pack omits arrives as "", 0 or false, and one the kind does not
// read is ignored. Failures are an unknown kind or a password that cannot be sealed.
base::Result<EngineImpl::packTargetMade> EngineImpl::packTarget(
    const PackCheck& c, const std::map<std::string, std::string>& vars, std::int64_t host) {
  std::map<std::string, std::string> p;
  for (const auto& [key, value] : c.Params) p[key] = fillPlaceholders(value, vars);

  packTargetMade made;
  if (c.Kind == "dns") {
    checks::DNSParams d;
    d.Name = textParam(p, "name");
    d.Resolver = textParam(p, "resolver");
    d.NoAuthoritative = truthParam(p, "no_authoritative");
    d.Family = wholeParam(p, "family");
    made.target = targetOf("dns", d, host);
  } else if (c.Kind == "tls") {
    checks::TLSParams t;
    t.Host = textParam(p, "host");
    t.Port = wholeParam(p, "port");
    t.StartTLS = textParam(p, "starttls");
    made.target = targetOf("tls", t, host);
  } else if (c.Kind == "http") {
    checks::HTTPParams h;
    h.URL = textParam(p, "url");
    h.Status = textParam(p, "status");
    made.target = targetOf("http", h, host);
  } else if (c.Kind == "ping") {
    checks::PingParams g;
    g.Host = textParam(p, "host");
    made.target = targetOf("ping", g, host);
  } else if (c.Kind == "port") {
    checks::TCPParams t;
    t.Host = textParam(p, "host");
    t.Port = wholeParam(p, "port");
    t.Closed = truthParam(p, "closed");
    made.target = targetOf("port", t, host);
  } else if (c.Kind == "mysql") {
    checks::MySQLParams m;
    m.Host = textParam(p, "host");
    m.Port = wholeParam(p, "port");
    m.User = textParam(p, "user");
    m.Database = textParam(p, "database");
    m.Query = textParam(p, "query");
    // The key leaves the sealed password out, so sealing it anew keeps the same target.
    made.target = targetOf("mysql", m, host);
    if (const std::string password = textParam(p, "password"); !password.empty()) {
      // The secret key is needed only when a password is given; a mysql check without one works
      // with no key loaded.
      if (key_ == nullptr) return base::fail("no secret key to seal the password");
      auto sealed = key_->Seal(password);
      if (!sealed) return base::fail(sealed.error());
      made.sealed = platform::base64_std(*sealed);
      // The password joins the parameters only after targetOf has computed the key. It is also
      // returned on its own, so that ApplyHostPack can write it into a target that already exists.
      nlohmann::json params = objectOf(made.target.Params);
      params["password_sealed"] = made.sealed;
      made.target.Params = encode(params).value_or("{}");
    }
  } else {
    return base::fail("unknown check kind " + base::quote(c.Kind));
  }
  return made;
}

// Store writes happen one by one, and the first failure returns with the earlier ones in place.
// Applying the pack again picks up from there, since monitors already made are found by their
// source.
base::Result<PackApplied> EngineImpl::ApplyHostPack(const store::Scope& actor,
                                                    std::string_view name,
                                                    std::string_view packName,
                                                    const std::map<std::string, std::string>& vars,
                                                    base::Time now) {
  // One at a time with the host's presets and other applications: each would see the
  // other's monitors missing and create them twice.
  auto held = lockHost(name);
  if (!held) return base::fail(held.error());
  auto found = store::HostByName(st_, actor, name);
  if (!found) return base::fail(found.error());
  store::Host host = std::move(*found);

  const Pack* pack = Packs != nullptr ? PackByName(*Packs, packName) : PackByName(packName);
  if (pack == nullptr) {
    return base::fail(base::ErrKind::invalid, "no pack named " + base::quote(packName));
  }
  // Also when nothing changed, and also when a store write fails after earlier ones.
  const ReloadAsk ask{*this};

  std::map<std::string, std::string> values = {
      {"host", host.Name}, {"zone", registrable(host.Name)}, {"served", servedZone(host)}};
  // Copied last, so that the caller's values win over the three computed ones.
  for (const auto& [k, v] : vars) values[k] = v;

  // The actor's scope decides only whether the host is found; the reads and writes from here on
  // use the global scope.
  const store::Scope global = store::Global();
  store::MonitorFilter filter;
  filter.Host = host.ID;
  auto monitors = store::Monitors(st_, global, filter);
  if (!monitors) return base::fail(monitors.error());
  // Every pack monitor on the host, of this pack or an earlier one, by source.
  std::map<std::string, store::Monitor> existing;
  for (auto& m : *monitors) {
    // Monitors from any other source stay out of the map, so nothing below changes or archives
    // them.
    if (m.Source.starts_with(kPackSource)) existing[m.Source] = m;
  }
  const bool hasV6 =
      std::any_of(host.Addresses.begin(), host.Addresses.end(),
                  [](const std::string& a) { return a.find(':') != std::string::npos; });

  PackApplied out;
  // Sources that keep their monitor; an existing one not in here is archived after the loop.
  std::set<std::string> seen;
  const int timeout = wholeSeconds(cfg_.checks.timeout.value);
  auto fail_in = [&](const PackCheck& c, const base::Error& e) {
    return base::fail(e.wrap(fmt::format("pack {}, role {}", pack->Name, c.Role)));
  };

  for (const PackCheck& c : pack->Checks) {
    const std::string source = std::string(kPackSource) + c.Role;
    const auto have = existing.find(source);
    // Compares the pack's raw text, before placeholders are filled. It comes ahead of the check
    // for required variables, so an IPv6 monitor goes even when those are missing too.
    if (auto fam = c.Params.find("family"); fam != c.Params.end() && fam->second == "6" && !hasV6) {
      // Not seen: a monitor made while the host had IPv6 is archived below.
      out.Skipped.push_back(c.Role + " (no IPv6 address)");
      continue;
    }
    if (missingAny(c.Requires, values)) {
      // Made earlier with the variables, it stays: a later application without them (the
      // inventory's) must not drop it.
      if (have != existing.end()) {
        seen.insert(source);
      } else {
        out.Skipped.push_back(c.Role);
      }
      continue;
    }
    seen.insert(source);
    auto made = packTarget(c, values, host.ID);
    if (!made) return fail_in(c, made.error());
    const nlohmann::json thresholds = packThresholds(c);

    // Shared by the new and the replaced case. It reads this round's check, target and thresholds
    // by reference, so it must run within the same round.
    auto create = [&]() -> base::Result<void> {
      store::Monitor m;
      // Only these two placeholders are filled in a name. "{zone}" follows a value given by the
      // caller, while "{host}" is always the stored host's name.
      m.Name = base::replace_all(base::replace_all(c.Name, "{host}", host.Name), "{zone}",
                                 values["zone"]);
      m.Host = host.ID;
      m.Interval = wholeSeconds(cfg_.Interval(c.Interval.empty() ? c.Kind : c.Interval));
      m.Timeout = timeout;
      m.Thresholds = thresholds.empty() ? std::string() : encode(thresholds).value_or("");
      m.Source = source;
      auto created = store::CreateMonitor(st_, global, m, made->target, now);
      if (!created) return base::fail(created.error());
      out.Created.push_back(std::move(*created));
      return {};
    };

    if (have == existing.end()) {
      if (auto r = create(); !r) return base::fail(r.error());
      continue;
    }
    auto target = store::TargetByID(st_, global, have->second.Target);
    // A monitor whose target has another key, or cannot be read, is not altered: it is archived
    // and a new one made under the same source.
    if (!target || target->Key != made->target.Key) {
      if (auto r = store::ArchiveMonitor(st_, global, have->second.ID, now); !r) {
        return base::fail(r.error());
      }
      if (auto r = create(); !r) return base::fail(r.error());
      continue;
    }
    const nlohmann::json had = objectOf(have->second.Thresholds);
    // Compares meaning, not text: a stored {"core":true,"group":"mail"} equals a new
    // {"group":"mail"}, and no write follows.
    if (advisoryIn(had) != advisoryIn(thresholds) || groupText(had) != groupText(thresholds)) {
      store::Monitor m = have->second;
      m.Thresholds = thresholds.empty() ? std::string() : encode(thresholds).value_or("");
      if (auto r = store::UpdateMonitor(st_, global, m, now); !r) return base::fail(r.error());
    }
    if (!made->sealed.empty()) {
      // Starts from the stored parameters and changes just the password. This is done on each
      // application that gives one, because a changed password does not show in the key.
      nlohmann::json params = objectOf(target->Params);
      params["password_sealed"] = made->sealed;
      if (auto r =
              store::UpdateTargetParams(st_, global, target->ID, encode(params).value_or("{}"));
          !r) {
        return base::fail(r.error());
      }
    }
  }

  // Covers roles the pack no longer has, roles of a previously applied pack and IPv6 checks
  // skipped above. A role both packs share has the same source and was handled in the loop.
  for (const auto& [source, m] : existing) {
    if (seen.contains(source)) continue;
    if (auto r = store::ArchiveMonitor(st_, global, m.ID, now); !r) return base::fail(r.error());
  }

  // Recorded only after the monitors are in step, so a failed application does not name the pack
  // as the host's template.
  if (host.Template != pack->Name) {
    host.Template = pack->Name;
    if (auto r = store::PutHost(st_, global, host, now); !r) return base::fail(r.error());
  }

  // Replacements count as created, adjustments do not: a pack of nine checks where two were
  // replaced reports "2 checks", and an unchanged one reports nothing.
  if (!out.Created.empty()) {
    store::Event ev;
    ev.TS = now;
    ev.Kind = "host.pack";
    ev.SubjectKind = "host";
    ev.SubjectID = host.ID;
    ev.Severity = "info";
    ev.Actor = "server";
    ev.Summary =
        fmt::format("{} got the {} pack ({} checks)", host.Name, pack->Name, out.Created.size());
    event(ev);
  }
  return out;
}

}  // namespace kestrane::engine
