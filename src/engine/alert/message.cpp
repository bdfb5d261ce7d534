// The message of one incident event, and the plain sentence of what a check does.
#include "engine/alert/message.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "engine/alert/wording.hpp"
#include "engine/impl.hpp"
#include "notify/notify.hpp"
#include "platform/net/idna.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using json = nlohmann::json;

namespace {

// A missing key and a value of another type both come back as an empty string, so the callers test
// for emptiness and never meet a type error from get.
std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A missing key reads as 0, which asks takes as no address family given.
int numberOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() ? intOf(*it) : 0;
}
// Only a JSON true counts: a 1 or the text "true" reads as false.
bool flagOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Builds the sentence from the check's kind and its JSON parameters. A kind not listed here gives
// an empty string, and message then leaves out the whole "What it does" line.
std::string asks(std::string_view kind, std::string_view params) {
  const json o = objectOf(params);
  const int fam = numberOf(o, "family");
  // The leading space belongs to the value, so it can be appended directly and vanishes when no
  // family is set: 6 gives " over IPv6", 0 gives nothing.
  const std::string family = fam != 0 ? fmt::format(" over IPv{}", fam) : std::string();
  const std::string host = textOf(o, "host");
  const int port = numberOf(o, "port");
  if (kind == "dns") {
    std::string records = "the usual records";
    // The default wording stands when the list is missing or empty. Otherwise the string entries
    // are joined and others are skipped, so ["A", 5, "MX"] reads "A, MX".
    if (auto it = o.find("types"); it != o.end() && it->is_array() && !it->empty()) {
      records.clear();
      for (const auto& t : *it) {
        if (!t.is_string()) continue;
        if (!records.empty()) records += ", ";
        records += t.get<std::string>();
      }
    }
    const std::string resolver = textOf(o, "resolver");
    std::string servers;
    // The order decides: a named resolver wins over all_ns, and no_authoritative has an effect
    // only together with a named resolver.
    if (!resolver.empty() && flagOf(o, "no_authoritative")) {
      servers = resolver + family;
    } else if (!resolver.empty()) {
      servers = resolver + family + ", and the authoritative servers";
    } else if (flagOf(o, "all_ns")) {
      servers = "every name server of the delegation";
    } else {
      servers = "the configured resolvers and the authoritative servers";
    }
    return fmt::format("asks {} for {} of {}", servers, records, textOf(o, "name"));
  }
  if (kind == "tls") return fmt::format("opens a TLS session with {}:{}{}", host, port, family);
  if (kind == "ping") return "pings " + host;
  if (kind == "port") {
    // The flag turns the check round: here a refused connection is the expected result.
    if (flagOf(o, "closed")) {
      return fmt::format("expects {}:{}{} to refuse a connection", host, port, family);
    }
    return fmt::format("connects to {}:{}{}", host, port, family);
  }
  if (kind == "rdap") return "asks the registry about " + textOf(o, "domain");
  // The sentence goes to every channel and subscriber: a password in the URL stays hidden.
  if (kind == "http") return "fetches " + platform::net::redacted_url(textOf(o, "url")) + family;
  if (kind == "mysql") return fmt::format("runs a query on the database of {}:{}", host, port);
  if (kind == "sitemap") return "reads robots.txt and the sitemap of " + textOf(o, "domain");
  if (kind == "disk" || kind == "load" || kind == "uptime") {
    return "reads what the agent measured on the machine";
  }
  return {};
}

// Rounds to the nearest whole unit first and only then splits into hours, minutes and seconds.
// With a unit of one minute, 90 s is 1 unit with 30 s left over; 30 doubled reaches 60, so it
// becomes 2 units and prints "2m0s", while 89 s prints "1m0s".
std::string spanText(base::Duration d, base::Duration unit) {
  const bool negative = d.count() < 0;
  // Work on the magnitude so that halves round away from zero on both sides.
  auto mag = negative ? -d : d;
  auto units = mag / unit;
  if ((mag % unit) * 2 >= unit) ++units;
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(unit * units).count();
  const std::int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  // The sign is dropped when the value rounds to nothing, so -20 s in minutes prints "0s" and not
  // "-0s".
  std::string out = negative && secs != 0 ? "-" : "";
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

std::string utcMinute(base::Time t) {
  // floor rounds towards the past even before 1970, so the time within the day is never negative.
  // Seconds are cut, not rounded: 13:05:59 is 785 minutes and prints 13:05.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto minutes = std::chrono::floor<std::chrono::minutes>(t - day).count();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     minutes / 60, minutes % 60);
}

// Percent-encodes each byte outside the unreserved URL characters, so a slash in a name cannot
// start a new path segment: "a/b" becomes "a%2Fb". A multi-byte UTF-8 character becomes one escape
// per byte.
std::string escapeSegment(std::string_view s) {
  std::string out;
  // The byte must be unsigned: as a signed char, a value above 127 would be negative and format as
  // a minus sign and a wrong number.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A nature stored on the incident wins. Without one it is derived, and the certificate test
// matches the start of the summary text, so rewording that summary would turn such incidents into
// outages here.
std::string natureOf(const store::Incident& inc) {
  if (!inc.Nature.empty()) return inc.Nature;
  const bool certificate = inc.Cause == "tls" && inc.Summary.starts_with("certificate expires");
  // The conditional operator binds last, so either condition alone gives "warning". A warning
  // severity with a cause other than an expiring certificate still counts as an outage.
  return certificate || (inc.Severity == "warning" && inc.Cause.empty()) ? "warning" : "outage";
}

int clampUrgency(int level) { return level < 1 ? 1 : level > 5 ? 5 : level; }

// Higher is worse. An unknown or empty severity ranks 0, below "info".
int severityRank(std::string_view severity) {
  if (severity == "info") return 1;
  if (severity == "warning") return 2;
  if (severity == "down") return 3;
  if (severity == "critical") return 4;
  return 0;
}

// No host, a failed lookup and a failed count all return 0, which message treats as nothing to
// tell. The filter takes the host's name, hence the lookup by id first.
std::int64_t EngineImpl::sitesOn(std::int64_t host) {
  if (host == 0) return 0;
  auto h = store::HostByID(st_, store::Global(), host);
  if (!h) return 0;
  store::SiteFilter f;
  f.Host = h->Name;
  auto n = store::CountSites(st_, store::Global(), f);
  return n ? *n : 0;
}

// One core preset among the monitors is enough for "core". After that a site wins over a host, and
// a plan with neither falls back to "site".
std::string EngineImpl::alertScope(const planned& p) {
  bool core = false;
  for (const auto& mon : p.monitors) {
    if (mon.Source.starts_with("preset:core:")) core = true;
  }
  return core ? "core" : p.site != 0 ? "site" : p.host != 0 || p.hostLevel ? "host" : "site";
}

// Copies the plan and narrows it to what one monitor shows, so that the message does not name
// sites, hosts or checks known only through other monitors. With a null monitor just the target's
// own machine can remain.
planned EngineImpl::seenThrough(const planned& p, const store::Monitor* mon) {
  const store::Scope global = store::Global();
  planned v = p;
  v.monitors.clear();
  v.site = v.host = 0;
  v.hostName.clear();
  v.hostLevel = false;
  if (mon != nullptr) {
    v.monitors.push_back(*mon);
    // As the plan derives them, but from this monitor alone.
    if (mon->Site != 0) {
      v.site = mon->Site;
      if (auto s = store::SiteByID(st_, global, mon->Site); s && s->Host != 0) {
        v.host = s->Host;
        if (auto h = store::HostByID(st_, global, s->Host)) v.hostName = h->Name;
      }
    }
    // Used only when the site gave no host, so a site's monitor does not become host level here.
    // The name stays empty; message looks it up by id for its "Host" line.
    if (mon->Host != 0 && v.host == 0) {
      v.host = mon->Host;
      v.hostLevel = true;
    }
  }
  // A machine's own check speaks of its machine whoever watches it.
  if (p.TargetRow.OwnerHost != 0) {
    v.host = p.TargetRow.OwnerHost;
    v.hostLevel = true;
  }
  return v;
}

// The kind picks title, severity and the closing lines; the lines in between are shared by all
// kinds. Lines appear in the order they are pushed.
notify::Message EngineImpl::message(const planned& p, const store::Incident& inc,
                                    std::string_view kind, std::string_view detail,
                                    base::Time now) {
  const store::Scope global = store::Global();
  notify::Message m;
  m.Kind = std::string(kind);
  m.Scope = alertScope(p);

  const std::string nature = natureOf(inc);
  const std::string d = describe(p);
  if (kind == "open") {
    m.Severity = inc.Severity;
    if (nature == "warning") {
      m.Title = "WARNING " + d;
    } else if (p.hostLevel && !p.advisory && p.host != 0 && p.TargetRow.Kind == "ping") {
      m.Title = "HOST DOWN " + d;
    } else {
      m.Title = "DOWN " + d;
    }
  } else if (kind == "changed") {
    m.Severity = inc.Severity;
    m.Title = "CHANGED " + d;
  } else if (kind == "recovery") {
    m.Severity = "ok";
    m.Title = (nature == "warning" ? "RESOLVED " : "UP ") + d;
  } else if (kind == "closed") {
    m.Severity = "ok";
    m.Title = "CLOSED " + d;
  } else if (kind == "first") {
    m.Severity = "ok";
    m.Title = "UP " + d;
  } else if (kind == "reminder") {
    m.Severity = inc.Severity;
    m.Title = "STILL DOWN " + d;
  }

  // A first result has no outage behind it, so it starts now and lasts zero; other kinds count
  // from the incident's opening.
  m.Since = kind == "first" ? now : inc.Opened;
  m.Duration = kind == "first" ? base::Duration::zero() : now - inc.Opened;

  std::optional<store::Site> site;
  if (p.site != 0) {
    if (auto s = store::SiteByID(st_, global, p.site)) site = std::move(*s);
  }
  const std::string domain = site ? site->Domain : std::string();
  // Empty values are dropped here, which lets the calls below pass whatever they have without
  // testing it.
  auto line = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) m.Lines.push_back(std::string(label) + ": " + value);
  };
  const std::string first = p.monitors.empty() ? std::string() : p.monitors.front().Name;
  // A check named after its domain would only repeat the "Site" line.
  if (first != domain) line("Check", first);
  std::string does = asks(p.TargetRow.Kind, p.TargetRow.Params);
  // A plain fetch of the site's front page says nothing beyond the domain. With a family set the
  // sentence ends in " over IPv4" or the like, does not match, and stays.
  if (!domain.empty() &&
      (does == "fetches https://" + domain + "/" || does == "fetches http://" + domain + "/")) {
    does.clear();
  }
  line("What it does", does);
  line("Site", domain);
  std::string hostName = p.hostName;
  if (hostName.empty() && p.host != 0) {
    if (auto h = store::HostByID(st_, global, p.host)) hostName = h->Name;
  }
  line("Host", hostName);
  if (kind == "open" && site) line("Account", site->SystemUser);

  const auto elapsed = now - inc.Opened;
  const std::string was = inc.Summary.empty() ? inc.Cause : inc.Summary;
  if (kind == "open") {
    // The fresh detail comes first, then the recorded cause, then a fixed phrase, so an opening
    // message always carries an "Error" line.
    line("Error", !detail.empty()      ? std::string(detail)
                  : !inc.Cause.empty() ? inc.Cause
                                       : std::string("no answer"));
    if (inc.Severity == "critical") {
      if (auto n = sitesOn(p.host); n != 0) line("Sites on it", std::to_string(n));
    }
    line("Since", utcMinute(inc.Opened));
  } else if (kind == "first") {
    line("First result", detail.empty() ? std::string("ok") : std::string(detail));
  } else if (kind == "changed") {
    line("Now", std::string(detail));
    line("Was", was);
    // Either side's; each recipient reads its own side's maker (dispatch tailors it).
    if (inc.acked() || inc.ownerAcked()) {
      line("Acknowledged by", (inc.acked() ? inc.AckedBy : inc.OwnerAckedBy) +
                                  " \u2014 lifted: this is not the fault that was acknowledged");
    }
    // A fault still running is told in whole minutes; recovery and closing give the final length
    // to the second.
    line("Down for", spanText(elapsed, std::chrono::minutes(1)));
  } else if (kind == "recovery") {
    line("Now", detail.empty() ? std::string("answering") : std::string(detail));
    line("Was", was);
    line("Recovered after", spanText(elapsed, std::chrono::seconds(1)));
  } else if (kind == "reminder") {
    line("Down for", spanText(elapsed, std::chrono::minutes(1)) + ", not acknowledged");
    line("Error", !was.empty() ? was : std::string("no answer"));
  } else if (kind == "closed") {
    line("Why", !detail.empty()
                    ? std::string(detail)
                    : std::string("this check was replaced, paused or removed \u2014 it is not "
                                  "being run any more"));
    line("Was", was);
    line("Open for", spanText(elapsed, std::chrono::seconds(1)));
  }

  const std::string base = cfg_.PublicBase();
  // Without a public base address there is nothing to link to, so both the URL and the links stay
  // empty.
  if (!base.empty()) {
    // An incident with id 0 gets no page link.
    if (inc.ID != 0) m.URL = fmt::format("{}/incidents/{}", base, inc.ID);
    if (!p.monitors.empty()) {
      m.Links.push_back({"the check", fmt::format("{}/monitors/{}", base, p.monitors.front().ID)});
    }
    // Names come from outside (a panel, an agent): escaped, they cannot bend the link's path.
    if (site) m.Links.push_back({site->Domain, base + "/sites/" + escapeSegment(site->Domain)});
    if (!p.hostName.empty()) {
      m.Links.push_back({p.hostName, base + "/hosts/" + escapeSegment(p.hostName)});
    }
  }
  return m;
}

// Builds the message once per monitor and keeps it in w.made, so recipients told through the same
// monitor share one text. Key 0 stands for no monitor. The reference points into w and must not
// outlive it.
const notify::Message& EngineImpl::words(Wording& w, const std::optional<store::Monitor>& mon) {
  const std::int64_t key = mon ? mon->ID : 0;
  if (auto it = w.made.find(key); it != w.made.end()) return it->second;
  notify::Message m =
      message(seenThrough(w.p, mon ? &*mon : nullptr), w.inc, w.kind, w.detail, w.now);
  // Filters and rules go by the check's kind of monitoring, whoever's words it is told in.
  m.Scope = w.scope;
  if (!w.note.empty()) m.Lines.push_back("Redundancy: " + w.note);
  return w.made.emplace(key, std::move(m)).first->second;
}

// A user's own scope comes before the customer owner, and a channel with neither reads globally. A
// failed user lookup gives no scope at all rather than the global one, and speaker then names no
// monitor.
std::optional<store::Scope> EngineImpl::readerOf(const store::Channel& ch) {
  if (ch.OwnerUser != 0) {
    auto u = store::UserByID(st_, store::Global(), 0, ch.OwnerUser);
    if (!u) return std::nullopt;
    return u->Scope;
  }
  if (ch.Owner != 0) {
    store::Scope s;
    s.Kind = std::string(store::kScopeCustomer);
    s.Refs = {ch.Owner};
    return s;
  }
  return store::Global();
}

// Tells whether the reader may hear of this monitor. For a customer reader and an owned monitor,
// ownership decides; in the remaining cases the store is asked under the reader's scope, and a
// failed lookup counts as no.
bool EngineImpl::fits(const store::Monitor& m, const store::Scope& reader) {
  if (reader.IsGlobal()) return true;
  if (reader.Kind == store::kScopeCustomer && m.Owner != 0) {
    // Another customer's monitor may stand on a site or host the reader sees: seeing it is
    // not enough, it must be the reader's customers' own.
    for (std::int64_t c : reader.Refs) {
      // Customers beneath the reader's own count too, unless the scope is marked Alone.
      if (m.Owner == c || (!reader.Alone && customerUnder(m.Owner, c))) return true;
    }
    return false;
  }
  return store::MonitorByID(st_, reader, m.ID).has_value();
}

// Picks the monitor in whose words a reader is told: the routed one if it fits, else the first
// fitting one of the plan. An empty result means none may be named.
std::optional<store::Monitor> EngineImpl::speaker(const planned& p, const store::Monitor* routed,
                                                  const std::optional<store::Scope>& reader) {
  if (!reader) return std::nullopt;
  if (routed != nullptr && fits(*routed, *reader)) return *routed;
  // Two passes, so that a disabled monitor speaks only when no enabled one fits, wherever it
  // stands in the list.
  for (bool enabled : {true, false}) {
    for (const auto& m : p.monitors) {
      if (m.Enabled == enabled && fits(m, *reader)) return m;
    }
  }
  return std::nullopt;
}

}  // namespace kestrane::engine
