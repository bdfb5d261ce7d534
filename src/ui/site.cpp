// One website's page: what the monitoring says about it now, where it lives, its family, its
// DNS answer and certificate, its charts, its timeline and every check on it. Nothing is kept
// between requests; a refresh of the live regions reads only what they show.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "platform/url/url.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/history_json.hpp"
#include "store/json/records_json.hpp"
#include "store/results/results.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The incident cap holds for one query. The event cap applies to each subject asked about, the
// site and up to two domains, so the page may gather 150 events before the timeline trims its own
// rows.
constexpr int kSiteIncidents = 30;
constexpr int kSiteEvents = 50;
constexpr std::size_t kTimelineRows = 60;

// Parsing runs with exceptions off, so malformed text yields a discarded value rather than a
// throw. That value, like an array or a bare number, becomes an empty object, and callers can look
// up members without checking first.
json site_json_object(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string site_member_text(const json& o, std::string_view key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reading through a double accepts fractional numbers and cuts them toward zero, so 12.9 gives 12.
// The bounds keep the cast in range and whole numbers exact; anything outside gives 0, which a
// caller cannot tell from a missing member or a real 0.
std::int64_t site_member_int(const json& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return v > -1e15 && v < 1e15 ? static_cast<std::int64_t>(v) : 0;
}

// Elements that are not strings are skipped, so the result may be shorter than the stored array.
std::vector<std::string> site_member_texts(const json& o, std::string_view key) {
  std::vector<std::string> out;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing, non-string or unparsable time comes back as the zero time, which callers test with
// is_zero before they use the rest of the record.
base::Time site_member_time(const json& o, std::string_view key) {
  return base::parse_rfc3339(site_member_text(o, key)).value_or(base::Time{});
}

bool site_wildcard_among(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.size() >= 2 && n.starts_with("*."); });
}

// A lower rank is a better candidate and -1 rules the row out. The source is looked at before the
// kind, so a preset row qualifies even with no target loaded, while a "preset:paired" row is never
// chosen.
int site_principal_rank(const monitorRow& row) {
  const std::string& source = row.monitor.Source;
  if (source == "preset:http") return 0;
  if (source == "preset:redirect") return 1;
  if (row.Target && row.Target->Kind == "http" && source != "preset:paired") return 2;
  return -1;
}

// Kinds sharing a number keep the order they arrive in, because the caller sorts stably.
int site_chart_order(std::string_view kind) {
  if (kind == "http") return 0;
  if (kind == "tls" || kind == "cert") return 1;
  if (kind == "rdap") return 2;
  return 3;
}

// The monitor's own interval wins over the one on its check; 0 means neither gives one.
int site_interval_of(const monitorRow& row) {
  if (row.monitor.Interval > 0) return row.monitor.Interval;
  return row.Check ? row.Check->Interval : 0;
}

// A name fit to stand in an address as a host: dot-separated labels of letters, digits and
// inner hyphens.
bool site_host_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Starting as if after a dot makes the first label follow the same rules as later ones. In
  // "a-.b" the dot finds a hyphen before it and fails; in "a..b" the second dot finds an empty
  // label.
  char prev = '.';
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (alnum || (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  // The last label has no dot after it to trigger the checks above, so they are repeated here.
  // This also refuses a trailing dot, which leaves the label length at 0.
  return label > 0 && prev != '-';
}

// A negative ratio means nothing was measured. It is sent as the plain integer -1, so the page has
// one marker to compare with.
json site_ratio(double v) { return v < 0 ? json(-1) : json(v); }

}  // namespace

// Returns the raw share and the net share, which leaves out maintenance, paused and unknown
// results. With 90 ok, 5 down and 5 maintenance, raw is 95/100 = 0.95 and net is (95 - 5)/95,
// about 0.947. With 10 paused and nothing else, raw is 1 and net is -1.
std::pair<double, double> availabilityOf(const std::map<std::string, std::int64_t>& counts) {
  std::int64_t total = 0, down = 0, excluded = 0;
  for (const auto& [status, n] : counts) {
    // Zero and negative counts are dropped before they reach the total, so the division below has
    // a positive divisor.
    if (n <= 0) continue;
    total += n;
    if (status == "down") down += n;
    if (status == "maintenance" || status == "paused" || status == "unknown") excluded += n;
  }
  if (total == 0) return {-1, -1};
  const double raw = static_cast<double>(total - down) / static_cast<double>(total);
  const std::int64_t counted = total - excluded;
  const double net =
      counted > 0 ? static_cast<double>(counted - down) / static_cast<double>(counted) : -1;
  return {raw, net};
}

// Durations are sent as bare tick counts without a unit, so changing the type of such a field
// changes the numbers the page receives.
json siteHealthData(const siteHealth& h) {
  return json{{"Avail24", site_ratio(h.Avail24)},
              {"Avail30", site_ratio(h.Avail30)},
              {"Net24", site_ratio(h.Net24)},
              {"Net30", site_ratio(h.Net30)},
              {"Response", h.Response.count()},
              {"Avg24", h.Avg24.count()},
              {"Wait", h.Wait.count()},
              {"RTT", h.RTT.count()},
              {"CertDays", h.CertDays},
              {"CertIssuer", h.CertIssuer},
              {"CertSubject", h.CertSubject},
              {"CertProblem", h.CertProblem},
              {"CertNames", h.CertNames},
              {"CertKey", h.CertKey},
              {"CertValidFor", h.CertValidFor},
              {"CertWildcard", h.CertWildcard},
              {"CertExpires",
               base::is_zero(h.CertExpires) ? json(nullptr) : json(base::rfc3339(h.CertExpires))},
              {"DNSStatus", h.DNSStatus},
              {"DNSDetail", h.DNSDetail},
              {"DNSOn", h.DNSOn},
              {"DNSSEC", h.DNSSEC},
              {"DNSSECWhy", h.DNSSECWhy},
              {"DNSResolverMs", h.DNSResolverMs},
              {"DNSAuthMs", h.DNSAuthMs},
              {"HTTPStatus", h.HTTPStatus},
              {"CDN", h.CDN},
              {"Server", h.Server}};
}

std::int64_t principalTarget(const std::vector<monitorRow>& rows) {
  std::int64_t principal = 0;
  int best = -1;
  for (const monitorRow& row : rows) {
    const int rank = site_principal_rank(row);
    if (rank < 0) continue;
    // The strict comparison keeps the first row among equals, so the order of the rows decides
    // between two checks of the same rank. A result of 0 means no row qualified, and callers test
    // for that.
    if (best < 0 || rank < best) {
      best = rank;
      principal = row.monitor.Target;
    }
  }
  return principal;
}

std::string certName(const store::Site& site) {
  const auto u = platform::url::parse(site.CanonicalURL);
  if (u && !u->host.empty()) return u->host;
  return site.Domain;
}

std::vector<timelineEntry> timeline(const std::vector<store::Incident>& incidents,
                                    const std::vector<store::Event>& events,
                                    const std::vector<store::Placement>& placements,
                                    const std::map<std::int64_t, store::Host>& hosts) {
  std::vector<timelineEntry> out;
  for (const store::Incident& inc : incidents) {
    // The first non-empty text wins: the summary, then the cause, then the plain word "down".
    std::string text = !inc.Summary.empty() ? inc.Summary : !inc.Cause.empty() ? inc.Cause : "down";
    text += " — ";
    if (inc.open()) {
      text += "open";
    } else {
      // Rounding to whole seconds comes first, so fractions of a second never reach the text.
      const auto took = std::chrono::round<std::chrono::seconds>(inc.Resolved - inc.Opened);
      text += base::duration_text(took);
    }
    out.push_back({inc.Opened, inc.Resolved, "incident", inc.Severity, std::move(text),
                   "/incidents/" + std::to_string(inc.ID)});
  }
  for (const store::Event& e : events) {
    // These two kinds are kept out of the timeline only; the page's separate "events" list still
    // carries them.
    if (e.Kind == "site.status" || e.Kind == "audit") continue;
    out.push_back({e.TS, base::Time{}, "event", e.Severity, e.Summary, ""});
  }
  for (const store::Placement& p : placements) {
    // A host that could not be loaded is missing from the map, and its placement is then shown by
    // number, such as "#12".
    const auto h = hosts.find(p.Host);
    const std::string name = h != hosts.end() ? h->second.Name : "#" + std::to_string(p.Host);
    out.push_back({p.From, p.To, "placement", "info", "on " + name + " (" + p.Source + ")",
                   "/hosts/" + pathSegment(name)});
  }
  // Sorting must come before the cut, so that the newest rows survive whichever of the three
  // sources they came from. Entries with the same time have no guaranteed order between them.
  std::sort(out.begin(), out.end(),
            [](const timelineEntry& a, const timelineEntry& b) { return a.TS > b.TS; });
  if (out.size() > kTimelineRows) out.resize(kTimelineRows);
  return out;
}

// The groups hold pointers into the given rows rather than copies, so the caller must keep that
// vector alive and unchanged while it uses them. Rows without a target are gathered under an empty
// kind.
std::vector<monitorGroup> groupMonitors(const std::vector<monitorRow>& rows) {
  std::vector<monitorGroup> groups;
  for (const monitorRow& row : rows) {
    const std::string kind = row.Target ? row.Target->Kind : "";
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const monitorGroup& x) { return x.Kind == kind; });
    if (g == groups.end()) {
      groups.push_back({kind, {}});
      // Appending may move the vector's storage, which would leave the old iterator dangling, so
      // it is taken again.
      g = std::prev(groups.end());
    }
    g->Rows.push_back(&row);
  }
  static constexpr std::array<std::string_view, 5> kFirst = {"http", "tls", "dns", "ping", "port"};
  // A kind not in the list makes find return the end, which gives rank 5 and places it after all
  // the listed ones.
  const auto rank = [](const std::string& k) {
    const auto it = std::find(kFirst.begin(), kFirst.end(), k);
    return static_cast<int>(it - kFirst.begin());
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const monitorGroup& a, const monitorGroup& b) {
    const int ra = rank(a.Kind), rb = rank(b.Kind);
    if (ra != rb) return ra < rb;
    // Only unlisted kinds reach the name comparison, so "rdap" comes before "sitemap" and both
    // follow "port". Listed kinds of equal rank are the same kind and compare as equal.
    return ra == static_cast<int>(kFirst.size()) && a.Kind < b.Kind;
  });
  return groups;
}

json chartDescriptors(const std::vector<monitorRow>& rows, std::int64_t principal,
                      const store::Site& site) {
  json out = json::array();
  const monitorRow* certRow = nullptr;
  for (const monitorRow& row : rows) {
    if (!row.monitor.Enabled || !row.Target) continue;
    const std::string& kind = row.Target->Kind;
    if (kind == "http") {
      // One result with a TLS version is enough to show that the check speaks TLS and so can
      // supply a certificate chart.
      const bool tls = std::any_of(row.Last.begin(), row.Last.end(),
                                   [](const checks::Result& r) { return !r.TLSVersion.empty(); });
      // The first such row is a provisional choice that the principal's row replaces, wherever it
      // stands in the list.
      if (tls && (certRow == nullptr || row.monitor.Target == principal)) certRow = &row;
    }
    if (kind == "load" || kind == "dns") continue;
    // The test against 0 in "compare" matters because a principal of 0 means none; without it, a
    // row whose target is 0 would be marked as the principal.
    out.push_back({{"target", row.monitor.Target},
                   {"kind", kind},
                   {"title", row.monitor.Name},
                   {"monitor", row.monitor.ID},
                   {"interval", site_interval_of(row)},
                   {"value", kind == "tls" || kind == "sitemap" || kind == "rdap"},
                   {"compare", row.monitor.Target == principal && principal != 0},
                   {"user", site.SystemUser},
                   {"lasterror", row.Check ? row.Check->LastError : std::string()}});
  }
  // The certificate chart reuses the target and interval of a web check, so that target can appear
  // twice in the list, told apart by its kind. This descriptor has no "user" or "lasterror" key.
  if (certRow != nullptr) {
    out.push_back({{"target", certRow->monitor.Target},
                   {"kind", "cert"},
                   {"title", "Certificate"},
                   {"monitor", certRow->monitor.ID},
                   {"interval", site_interval_of(*certRow)},
                   {"value", true},
                   {"compare", false}});
  }
  std::vector<json> list(out.begin(), out.end());
  // Stability keeps the rows' own order within a rank. Rows of ping, tls and http plus the
  // appended certificate come out as http, tls, cert, ping.
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return site_chart_order(a["kind"].get<std::string>()) <
           site_chart_order(b["kind"].get<std::string>());
  });
  return json(list);
}

// Describes the certificate from the newest "cert" snapshot stored for the domain. The flag is
// false when the domain or snapshot cannot be read, or when the snapshot names neither an issuer
// nor any host; callers must check it before using the record.
std::pair<checks::CertType, bool> UI::certType(std::string_view name) {
  auto domain = store::DomainByName(st_, name);
  if (!domain) return {};
  auto snap = store::LastSnapshot(st_, domain->ID, "cert");
  if (!snap) return {};
  const json o = site_json_object(snap->Data);
  checks::CertType t;
  t.Subject = site_member_text(o, "subject");
  t.Issuer = site_member_text(o, "issuer");
  t.KeyType = site_member_text(o, "key_type");
  // Clamping to between 0 and 1048576 comes before the cast, so an odd stored number cannot
  // overflow the int.
  t.KeyBits =
      static_cast<int>(std::clamp<std::int64_t>(site_member_int(o, "key_bits"), 0, 1 << 20));
  t.ValidFor =
      static_cast<int>(std::clamp<std::int64_t>(site_member_int(o, "valid_for_days"), 0, 1 << 20));
  t.Names = site_member_texts(o, "names");
  const bool known = !t.Issuer.empty() || !t.Names.empty();
  if (!known) return {};
  return {std::move(t), true};
}

// Builds the health record from the newest results already held in the rows. The figures flag adds
// the store reads: availability, mean response and the certificate snapshot. A head refresh passes
// false and so skips them.
siteHealth UI::healthOf(const store::Scope& scope, const store::Site& site,
                        const std::vector<monitorRow>& rows, std::int64_t principal, bool figures) {
  siteHealth h;
  h.Response = site.Response;
  // One clock reading serves all the windows, so the 24-hour and 30-day figures end at the same
  // instant.
  const base::Time t = now();
  if (figures && principal != 0) {
    // A failed query leaves the fields as siteHealth initialises them, and the rest of the record
    // is still built.
    if (auto c = store::Availability(st_, scope, principal, t - 24h, t)) {
      std::tie(h.Avail24, h.Net24) = availabilityOf(*c);
    }
    if (auto c = store::Availability(st_, scope, principal, t - 720h, t)) {
      std::tie(h.Avail30, h.Net30) = availabilityOf(*c);
    }
    if (auto mean = store::Average(st_, principal, "total", t - 24h, t)) h.Avg24 = mean->Mean;
  }

  struct certLife {
    std::int64_t days = 0;
    base::Time expires{};
    std::string problem;
  };
  // What a web check says about the certificate is set aside until the loop ends, because a tls
  // row may come later and takes precedence.
  std::optional<certLife> life;
  for (const monitorRow& row : rows) {
    if (!row.Target) continue;
    const std::string& kind = row.Target->Kind;
    if (kind == "dns") {
      // Each result overwrites the one before, so the last result of the last dns row is what the
      // page shows.
      for (const checks::Result& r : row.Last) {
        h.DNSStatus = r.Status;
        h.DNSDetail = r.Error;
        const json x = site_json_object(r.Extra);
        h.DNSResolverMs = site_member_int(x, "resolver_ms");
        h.DNSAuthMs = site_member_int(x, "authoritative_ms");
        const auto sec = x.find("dnssec");
        const json dnssec = sec != x.end() && sec->is_object() ? *sec : json::object();
        h.DNSSEC = site_member_text(dnssec, "state");
        h.DNSSECWhy = site_member_text(dnssec, "detail");
        h.DNSOn = site_member_text(x, "dns_on");
      }
    } else if (kind == "tls") {
      for (const checks::Result& r : row.Last) {
        const json x = site_json_object(r.Extra);
        const auto cert = x.find("cert");
        if (cert == x.end() || !cert->is_object()) continue;
        const base::Time expires = site_member_time(*cert, "not_after");
        // A result without a readable expiry is passed over whole, so it cannot blank out the
        // certificate facts taken from an earlier one.
        if (base::is_zero(expires)) continue;
        h.CertDays = site_member_int(*cert, "days_left");
        h.CertIssuer = site_member_text(*cert, "issuer");
        h.CertExpires = expires;
        h.CertProblem = site_member_text(*cert, "problem");
        h.CertSubject = site_member_text(*cert, "subject");
        h.CertNames = site_member_texts(*cert, "names");
        if (site_wildcard_among(h.CertNames)) h.CertWildcard = true;
      }
    } else if (kind == "http" && (row.monitor.Source == "preset:http" || h.HTTPStatus == 0)) {
      // A "preset:http" row is read even after another web check has filled these fields, so it
      // can replace them. Other web checks count only while no HTTP status is known.
      for (const checks::Result& r : row.Last) {
        // IPv4 is preferred and its warm results are left out; IPv6 only fills a gap. If IPv4 gave
        // 200, a later IPv6 result is ignored; if IPv4 failed with status 0, the IPv6 result is
        // taken.
        const bool take =
            (r.Family == 4 && r.Pair != "warm") || (r.Family == 6 && h.HTTPStatus == 0);
        if (!take) continue;
        h.HTTPStatus = r.HTTPStatus;
        h.CDN = r.CDN;
        h.Wait = r.Wait;
        h.RTT = r.RTT;
        const json x = site_json_object(r.Extra);
        h.Server = site_member_text(x, "server");
        const auto cert = x.find("cert");
        if (cert != x.end() && cert->is_object()) {
          const base::Time expires = site_member_time(*cert, "not_after");
          if (!base::is_zero(expires)) {
            life = certLife{site_member_int(*cert, "days_left"), expires,
                            site_member_text(*cert, "problem")};
          }
        }
      }
    }
  }
  // The web check's copy is used only when no tls result gave an expiry. It carries no issuer,
  // subject or names, which is why the snapshot is consulted next.
  if (base::is_zero(h.CertExpires) && life) {
    h.CertDays = life->days;
    h.CertExpires = life->expires;
    h.CertProblem = life->problem;
  }
  // The snapshot only completes a certificate whose expiry is already known and whose issuer is
  // not. Validity and key details are set here alone, so they keep their defaults when a tls
  // result already named the issuer.
  if (figures && h.CertIssuer.empty() && !base::is_zero(h.CertExpires)) {
    if (auto [ct, known] = certType(certName(site)); known) {
      h.CertIssuer = ct.Issuer;
      h.CertSubject = ct.Subject;
      h.CertNames = ct.Names;
      h.CertValidFor = ct.ValidFor;
      // A key type of RSA with 2048 bits reads "RSA 2048"; without a known size the type stands
      // alone.
      h.CertKey = ct.KeyBits > 0 ? ct.KeyType + " " + std::to_string(ct.KeyBits) : ct.KeyType;
      if (site_wildcard_among(h.CertNames)) h.CertWildcard = true;
    }
  }
  return h;
}

// The first dns row with a non-empty answer wins, and later rows are not asked.
std::vector<dnsView> UI::siteAnswer(const std::vector<monitorRow>& rows) {
  for (const monitorRow& row : rows) {
    if (!row.Target || row.Target->Kind != "dns") continue;
    auto answer = dnsAnswer(row);
    if (!answer.empty()) return answer;
  }
  return {};
}

// Works in three depths. A refresh without the head needs only the site record, a head refresh
// adds the facts shown there, and a whole page goes on to the charts, groups and timeline. Each
// shallower depth returns before the queries it does not need.
void UI::site(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  static constexpr regionTemplate kRegions[] = {
      {"site-head", "site-head"}, {"site-problems", "site-problems"}, {"site-state", "site-state"}};
  // A refresh of the live regions alone reads what they show: the head's facts (the problems
  // are the site's own tags, the state region is empty). Everything else is the whole page's.
  const auto asked = drawnRegions(r, kRegions);
  const bool whole = !asked;
  const bool head = whole || std::find(asked->begin(), asked->end(), "site-head") != asked->end();

  const store::Scope& scope = user.Scope;
  auto found = store::SiteByDomain(st_, scope, r.path_value("domain"));
  // An unknown domain and a failed lookup get the same answer.
  if (!found) return http::error(w, "404 page not found", 404);
  const store::Site& s = *found;

  page p;
  p.Title = s.Domain;
  p.Nav = "overview";
  if (!head) {
    p.Data = json{{"site", json(store::to_json(s))}};
    return renderRegions(w, r, "site", std::move(p), kRegions);
  }

  store::MonitorFilter mf;
  mf.Site = s.ID;
  std::vector<store::Monitor> monitors;
  // Here and in the queries below, a failure leaves the value empty and the page is still drawn
  // with what could be read.
  if (auto list = store::Monitors(st_, scope, mf)) monitors = std::move(*list);
  // The head reads only the web checks' newest results (their edge network and server).
  const std::vector<monitorRow> rows =
      whole ? monitorRows(scope, monitors) : targetRows(scope, monitors, "http");
  const std::int64_t principal = principalTarget(rows);

  std::vector<store::Incident> incidents;
  // Incidents are found through the check targets, so a site without monitors has nothing to ask
  // for.
  if (!monitors.empty()) {
    store::IncidentFilter f;
    for (const store::Monitor& m : monitors) f.Targets.push_back(m.Target);
    f.Limit = kSiteIncidents;
    if (auto list = store::Incidents(st_, scope, f)) incidents = std::move(*list);
  }

  std::vector<store::Site> children;
  if (whole) {
    store::SiteFilter cf;
    cf.Parent = s.ID;
    if (auto list = store::Sites(st_, scope, cf)) children = std::move(*list);
  }
  std::vector<store::Placement> placements;
  if (auto list = store::Placements(st_, scope, s.Domain)) placements = std::move(*list);
  // The machines a site was placed on are named whatever the viewer's own scope: a site moved
  // off a machine the viewer does not see still says where it was. The head needs only the
  // one it is on now.
  store::Scope all = store::Global();
  all.Write = true;
  std::map<std::int64_t, store::Host> hosts;
  // Each machine is loaded once, however many placements name it.
  for (const store::Placement& pl : placements) {
    if (hosts.contains(pl.Host) || (!whole && pl.Host != s.Host)) continue;
    if (auto h = store::HostByID(st_, all, pl.Host)) hosts.emplace(pl.Host, std::move(*h));
  }
  // The current machine is found only if one of the listed placements names it. Otherwise "host"
  // is null and "panel" is empty.
  const auto current = hosts.find(s.Host);

  std::optional<store::Site> parent;
  if (s.ParentSite != 0) {
    if (auto up = store::SiteByID(st_, scope, s.ParentSite)) parent = std::move(*up);
  }

  std::vector<store::Event> events;
  std::vector<store::Site> siblings;
  if (whole) {
    store::EventFilter ef;
    ef.SubjectKind = "site";
    ef.SubjectID = s.ID;
    ef.Limit = kSiteEvents;
    if (auto list = store::Events(st_, scope, ef)) events = std::move(*list);
    std::set<std::string, std::less<>> named;
    for (const std::string& name : {s.Domain, certName(s)}) {
      // The domain and the certificate's name are often the same, and the set then stops the same
      // events from being added twice.
      if (name.empty() || !named.insert(name).second) continue;
      auto domain = store::DomainByName(st_, name);
      if (!domain) continue;
      store::EventFilter df;
      df.SubjectKind = "domain";
      df.SubjectID = domain->ID;
      df.Limit = kSiteEvents;
      if (auto list = store::Events(st_, scope, df)) {
        events.insert(events.end(), list->begin(), list->end());
      }
    }
    if (parent) {
      // This asks for all children of the parent, and nothing here takes the site itself out of
      // the result.
      store::SiteFilter sf;
      sf.Parent = parent->ID;
      if (auto list = store::Sites(st_, scope, sf)) siblings = std::move(*list);
    }
  }
  // These stay null when the site has no account or customer, or when the viewer's scope cannot
  // read it. Only one level above the owner is followed.
  json account = nullptr, owner = nullptr, ownerAbove = nullptr;
  if (s.Account != 0) {
    if (auto a = store::AccountByID(st_, scope, s.Account)) account = json(store::to_json(*a));
  }
  if (s.Customer != 0) {
    if (auto c = store::CustomerByID(st_, scope, s.Customer)) {
      owner = json(store::to_json(*c));
      if (c->Parent != 0) {
        if (auto above = store::CustomerByID(st_, scope, c->Parent)) {
          ownerAbove = json(store::to_json(*above));
        }
      }
    }
  }
  const siteHealth health = healthOf(scope, s, rows, principal, whole);

  const auto list_of = [](const auto& records) {
    json out = json::array();
    for (const auto& x : records) out.push_back(json(store::to_json(x)));
    return out;
  };
  // These keys serve both the head refresh and the whole page. The panel address is built only
  // from a name that passes site_host_name_ok, since a slash or colon in it would change where the
  // address points.
  p.Data = json{
      {"site", json(store::to_json(s))},
      {"host", current != hosts.end() ? json(store::to_json(current->second)) : json(nullptr)},
      {"parent", parent ? json(store::to_json(*parent)) : json(nullptr)},
      {"incidents", markHeld(scope, list_of(incidents))},
      {"account", std::move(account)},
      {"owner", std::move(owner)},
      {"ownerAbove", std::move(ownerAbove)},
      {"health", siteHealthData(health)},
      {"nochecks", monitors.empty()},
      {"modal", r.query_value("modal") == "1"},
      {"panel", current != hosts.end() && site_host_name_ok(current->second.Name)
                    ? "https://" + current->second.Name + ":8443"
                    : std::string()},
  };
  // The head refresh ends here. The code below relies on rows of every kind and on lists that are
  // filled only for a whole page.
  if (!whole) return renderRegions(w, r, "site", std::move(p), kRegions);

  json monitorData = json::array();
  for (const monitorRow& row : rows) monitorData.push_back(monitorRowData(row));
  json groups = json::array();
  for (const monitorGroup& g : groupMonitors(rows)) {
    json members = json::array();
    for (const monitorRow* row : g.Rows) members.push_back(monitorRowData(*row));
    groups.push_back({{"Kind", g.Kind}, {"Rows", std::move(members)}});
  }
  json hostMap = json::object();
  // JSON object keys are strings, so host 12 is stored under "12", and the template must look it
  // up that way.
  for (const auto& [id, h] : hosts) hostMap[std::to_string(id)] = json(store::to_json(h));
  json answer = json::array();
  for (const dnsView& v : siteAnswer(rows)) answer.push_back(dnsViewData(v));
  json lines = json::array();
  for (const timelineEntry& e : timeline(incidents, events, placements, hosts)) {
    lines.push_back({{"TS", base::rfc3339(e.TS)},
                     {"End", base::is_zero(e.End) ? json(nullptr) : json(base::rfc3339(e.End))},
                     {"Kind", e.Kind},
                     {"Severity", e.Severity},
                     {"Text", e.Text},
                     {"Link", e.Link}});
  }
  // This reference points into the page, so every key has to be set before the page is moved into
  // render.
  json& d = p.Data;
  d["monitors"] = std::move(monitorData);
  d["groups"] = std::move(groups);
  d["children"] = list_of(children);
  d["siblings"] = list_of(siblings);
  d["placements"] = list_of(placements);
  d["hosts"] = std::move(hostMap);
  d["principal"] = principal;
  d["charts"] = chartDescriptors(rows, principal, s);
  d["events"] = list_of(events);
  d["queued"] = eng_.PresetsPending();
  d["answer"] = std::move(answer);
  d["timeline"] = std::move(lines);
  d["alerting"] = alertingData(alertingFor(scope, "site", s.ID, s.Domain));
  render(w, r, "site", std::move(p));
}

}  // namespace kestrane::ui
