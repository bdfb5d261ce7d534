// Inventory reconciliation: one host's hosting inventory (pushed by its agent or read from its
// panel) made into customers, accounts and sites placed on that host, with the panel's facts
// kept current and the sites the host no longer serves taken off it.
//
// Applies of one host run one at a time: an agent and a connector may report the same host at
// once, and two applies side by side would each make the customers and sites the other has
// not written yet.
#include "engine/provision/reconcile.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "base/text.hpp"
#include "engine/impl.hpp"
#include "engine/provision/names.hpp"
#include "inventory/inventory.hpp"
#include "store/history/events.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {

using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEllipsis = "…";

// The first non-empty of two texts.
std::string nonEmpty(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

// A panel name: its ASCII form when given.
std::string pleskName(const std::string& name, const std::string& ascii) {
  return ascii.empty() ? name : ascii;
}

bool activeOrEmpty(std::string_view s) { return s.empty() || s == "active"; }

// Why a panel client is not taken at all, or "": its login is what names it (to find its
// customer again and count it), so it must have one, and pass the rule of names people read.
std::string refusedClient(const inventory::Client& c) {
  if (c.Login.empty()) {
    return fmt::format("client #{}: login: required — a client without one is not taken", c.ID);
  }
  if (const std::string why = base::name_problem(c.Login, false); !why.empty()) {
    return "client " + base::quote(c.Login) + ": login: must " + why;
  }
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const SyncReport& r) {
  nlohmann::ordered_json j;
  j["clients"] = r.Clients;
  j["customers_created"] = r.CustomersCreated;
  j["accounts"] = r.Accounts;
  j["sites"] = r.Sites;
  j["sites_created"] = r.SitesCreated;
  j["subdomains"] = r.Subdomains;
  j["aliases"] = r.Aliases;
  j["skipped_no_hosting"] = r.Skipped;
  if (!r.Vanished.empty()) j["vanished"] = r.Vanished;
  if (!r.Changed.empty()) j["changed"] = r.Changed;
  if (!r.Problems.empty()) j["problems"] = r.Problems;
  return j;
}

void appendBounded(std::vector<std::string>& list, std::string entry) {
  if (list.size() < 50) {
    // Entries carry a collector's or panel's words, which are stored and logged: a few
    // hundred bytes of each.
    list.push_back(base::cut_text(entry));
  } else if (list.size() == 50) {
    list.emplace_back(kEllipsis);
  }
}

std::pair<base::Time, bool> panelDay(std::string_view text) {
  const std::string t(base::trim(text));
  if (t.empty() || t.starts_with("0000-00-00")) return {base::Time{}, false};
  auto good = [](base::Time at) {
    return date::year_month_day(date::floor<date::days>(at)).year() > date::year(1990);
  };
  for (const char* layout : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
    std::istringstream in(t);
    date::sys_seconds at;
    // The date library reads a failed seconds field's value before it checks the failure, and
    // throws that value away: GCC at -O2 sees the read of an unset local inside the library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    in >> date::parse(layout, at);
#pragma GCC diagnostic pop
    if (!in.fail() && in.peek() == std::char_traits<char>::eof()) {
      base::Time v = std::chrono::time_point_cast<base::Time::duration>(at);
      if (good(v)) return {v, true};
    }
  }
  if (auto at = base::parse_rfc3339(t); at && good(*at)) return {*at, true};
  return {base::Time{}, false};
}

std::pair<store::Site, bool> suffixParent(const std::map<std::string, store::Site>& sites,
                                          std::string_view name) {
  std::vector<std::string_view> labels;
  for (std::size_t from = 0;;) {
    auto dot = name.find('.', from);
    labels.push_back(name.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
    std::string candidate;
    for (std::size_t k = i; k < labels.size(); ++k) {
      if (k > i) candidate += '.';
      candidate += labels[k];
    }
    auto it = sites.find(candidate);
    if (it != sites.end() && base::is_zero(it->second.Archived)) return {it->second, true};
  }
  return {store::Site{}, false};
}

std::string panelWord(std::string_view state, std::string_view author) {
  if (state.empty()) return "is served again";
  if (state == "expired") return "has expired in the panel";
  if (state == "disabled") return "was disabled by its owner";
  if (author == "admin") return "was suspended by the panel's administrator";
  if (author == "owner") return "was suspended by its owner";
  if (author == "reseller") return "was suspended by its reseller";
  return "was suspended in the panel";
}

std::vector<std::string> withTag(std::vector<std::string> tags, std::string_view tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
  return tags;
}

std::vector<std::string> without(std::vector<std::string> tags, std::string_view tag) {
  std::erase(tags, std::string(tag));
  return tags;
}

std::string clientStatus(std::int64_t code) {
  if (code == 0 || code == 4) return "active";
  if (code == 256) return "expired";
  return "suspended";
}

// What one apply keeps while it works; dropped at its end.
struct panelApply {
  store::Host host;
  std::string actor;
  SyncReport report;
  std::map<std::string, store::Site> live;      // every unarchived site by domain
  std::map<std::string, store::Site> archived;  // every archived site by domain, as read first
  std::set<std::string> seen;
  std::map<std::string, base::Time> created;  // panel creation dates by lower-case name
  std::vector<std::string> presets;
  std::vector<std::int64_t> refresh;
  // The customers this host's panel accounts are: a site of one of them is the panel's to
  // place and to give to another of them; any other customer was set by a person.
  std::set<std::int64_t> panelCustomers;
  // How many new sites this apply may still create: the host's ceiling less the live sites
  // its inventories made before (unhosted ones included).
  std::int64_t creatable = 0;
  bool ceilingTold = false;
};

// One site as the panel names it.
struct panelSite {
  std::string name;
  std::string type;
  std::int64_t parent = 0;
  std::int64_t customer = 0;
  std::int64_t account = 0;
  std::string state;
  std::string author;
  std::string systemUser;
  std::string mailService;
  std::vector<std::string> addresses;
  bool dnsOnly = false;
};

bool EngineImpl::placedByPanel(const store::Site& site) {
  auto placements = store::Placements(st_, store::Global(), site.Domain);
  if (!placements) return false;
  for (const auto& p : *placements) {
    if (!base::is_zero(p.To)) continue;
    if (p.Source == "plesk") return true;
    if (p.Source == "file") {
      return !site.SystemUser.empty() || !site.PanelAddrs.empty() ||
             !base::is_zero(site.PanelCreated);
    }
    return false;
  }
  return false;
}

// Why an inventory of `host` may not place a site it names that is not on that host; empty
// when it may: an unplaced site an inventory let go of (moved off its panel, or off this one),
// whose customer, if any, is one of this panel's. A site of another customer, one placed on
// another host, and one a person made or placed stay as they are.
std::string EngineImpl::claimRefused(const store::Site& site, std::int64_t host,
                                     const std::set<std::int64_t>& panelCustomers) {
  if (site.Customer != 0 && !panelCustomers.contains(site.Customer)) {
    return "a customer's site that this host does not hold; left as it is";
  }
  if (site.Host != 0 && site.Host != host) return "placed on another host; left as it is";
  if (site.Host == host) return {};
  auto placements = store::Placements(st_, store::Global(), site.Domain);
  if (!placements) return "its placements could not be read (" + placements.error().message() + ")";
  const store::Placement* last = nullptr;
  for (const auto& p : *placements) {
    if (last == nullptr || p.From > last->From) last = &p;
  }
  if (last == nullptr || (last->Source != "plesk" && last->Source != "agent")) {
    return "placed by a person; left as it is";
  }
  return {};
}

// The host of the site's open confirmed placement; 0 when it has none.
std::int64_t EngineImpl::confirmedHost(const store::Site& site) {
  auto placements = store::Placements(st_, store::Global(), site.Domain);
  if (!placements) return 0;
  for (const auto& p : *placements) {
    if (base::is_zero(p.To) && p.Confirmed) return p.Host;
  }
  return 0;
}

void EngineImpl::applyPanelSite(panelApply& a, const panelSite& in) {
  const store::Scope global = store::Global();
  const std::string name = base::to_lower(in.name);
  a.seen.insert(name);
  auto problem = [&](const base::Error& e) {
    appendBounded(a.report.Problems, name + ": " + e.message());
  };

  store::Site rec;
  rec.Domain = name;
  rec.Type = in.type;
  rec.ParentSite = in.parent;
  rec.Account = in.account;
  rec.Customer = in.customer;
  bool comingBack = false;
  auto known = a.live.find(name);
  if (known == a.live.end()) {
    // Not a live site: an archived one of that name would be revived by the write, so it is
    // claimed like any other site this host does not hold.
    if (auto archived = a.archived.find(name); archived != a.archived.end()) {
      if (const std::string why = claimRefused(archived->second, a.host.ID, a.panelCustomers);
          !why.empty()) {
        appendBounded(a.report.Problems, name + ": " + why);
        return;
      }
    } else if (a.creatable <= 0) {
      if (!a.ceilingTold) {
        a.ceilingTold = true;
        appendBounded(a.report.Problems,
                      fmt::format("{}: not created, nor any other new site after it: a host's "
                                  "inventories make at most {} new sites, live or unhosted "
                                  "(setting {})",
                                  name, cfg_.InventoryNewSites(), config::kInventoryNewSites));
      }
      return;
    }
  }
  if (known != a.live.end()) {
    const store::Site& old = known->second;
    // A site another host serves (its confirmed placement is there) is only noted as
    // possibly moving here: this panel's facts are not the serving host's.
    const std::int64_t serving =
        old.Host != 0 && old.Host != a.host.ID ? confirmedHost(old) : std::int64_t{0};
    if (serving != 0 && serving != a.host.ID) {
      store::Site kept = old;
      auto put = store::PutSite(st_, global, kept, a.host.Name, "plesk", base::now(Now));
      if (!put) {
        problem(put.error());
        return;
      }
      ++a.report.Sites;
      known->second = put->site;
      appendBounded(a.report.Problems,
                    name + ": served by another host; noted here as a possible move");
      return;
    }
    if (old.Host != a.host.ID) {
      if (const std::string why = claimRefused(old, a.host.ID, a.panelCustomers); !why.empty()) {
        appendBounded(a.report.Problems, name + ": " + why);
        return;
      }
    }
    rec.Tags = old.Tags;
    rec.Preset = old.Preset;
    rec.Note = old.Note;
    rec.CheckURL = old.CheckURL;
    if (in.account == 0 && in.customer == 0) {
      rec.Account = old.Account;
      rec.Customer = old.Customer;
    }
    // A customer a person gave the site is theirs to change, not the panel's.
    if (old.Customer != 0 && !a.panelCustomers.contains(old.Customer)) {
      rec.Customer = old.Customer;
    }
    if (old.Preset == "unhosted") {
      rec.Tags = without(std::move(rec.Tags), "unhosted");
      rec.Preset.clear();
      comingBack = true;
    }
  }
  rec.Tags = in.dnsOnly ? withTag(std::move(rec.Tags), "dns-only")
                        : without(std::move(rec.Tags), "dns-only");

  auto put = store::PutSite(st_, global, rec, a.host.Name, "plesk", base::now(Now));
  if (!put) {
    problem(put.error());
    return;
  }
  store::Site site = put->site;
  const bool created = put->created;
  ++a.report.Sites;

  if (auto c = a.created.find(name); c != a.created.end() && !base::is_zero(c->second)) {
    if (auto r = store::SetPanelCreated(st_, site.ID, c->second); !r) {
      problem(r.error());
    } else {
      site.PanelCreated = c->second;
    }
  }
  if (!in.state.empty()) {
    const std::string state = in.state == "active" ? std::string() : in.state;
    auto changed = store::SetPanelState(st_, site.ID, state);
    if (!changed) {
      problem(changed.error());
    } else {
      site.PanelState = state;
      if (*changed) {
        const std::string word = panelWord(state, in.author);
        appendBounded(a.report.Changed, name + ": " + word);
        store::Event ev;
        ev.TS = base::now(Now);
        ev.Kind = "site.panel";
        ev.SubjectKind = "site";
        ev.SubjectID = site.ID;
        ev.Severity = "info";
        ev.Summary = name + " " + word;
        ev.Actor = a.actor;
        (void)store::AddEvent(st_, ev);  // a lost event does not undo the change
        a.refresh.push_back(site.ID);
      }
    }
  }
  if (!in.mailService.empty() && in.mailService != site.MailService) {
    if (store::SetSiteMailService(st_, site.ID, in.mailService)) {
      site.MailService = in.mailService;
      // The problem tags read the mail service; a failure here waits for the next refresh.
      (void)store::SetSiteProblems(st_, site.ID, siteTroubles(site.ID, site.Status));
    }
  }
  if (!in.systemUser.empty() && in.systemUser != site.SystemUser) {
    if (auto r = store::SetSystemUser(st_, site.ID, in.systemUser); !r) {
      problem(r.error());
    } else {
      site.SystemUser = in.systemUser;
    }
  }
  if (!in.addresses.empty()) {
    auto changed = store::SetPanelAddrs(st_, site.ID, in.addresses);
    if (!changed) {
      problem(changed.error());
    } else {
      site.PanelAddrs = in.addresses;
      if (*changed && !created) a.presets.push_back(name);
    }
  }
  a.live[name] = site;
  if (created) {
    ++a.report.SitesCreated;
    --a.creatable;
  }
  if (created || comingBack) a.presets.push_back(name);
}

Result<void> EngineImpl::ApplyInventory(const base::Context&, const store::Host& host,
                                        const inventory::Inventory& inv, const std::string& actor,
                                        SyncReport& out) {
  out = SyncReport{};
  if (inv.Domains.empty()) {
    // The sender's document, not the service, is at fault: a refusal the caller can tell.
    return base::fail(base::ErrKind::invalid,
                      fmt::format("domains: none in the inventory from {} — refusing to take it "
                                  "for an empty host",
                                  actor));
  }
  // The apply is not cut short by its caller's limit: the wait for the host's other apply is
  // bounded on its own, long enough for any apply to finish.
  auto held = applyLocks_.lock(base::Context::background().with_timeout(kApplyLockWait),
                               std::to_string(host.ID), "inventory of host " + host.Name);
  if (!held) return base::fail(held.error());

  const store::Scope global = store::Global();
  panelApply a;
  a.host = host;
  a.actor = actor;
  auto sitesMade = store::SitesMadeByInventories(st_, host.ID);
  if (!sitesMade) return base::fail(sitesMade.error());
  a.creatable = cfg_.InventoryNewSites() - *sitesMade;
  SyncReport& rep = a.report;
  for (const auto& p : inv.Problems) appendBounded(rep.Problems, p);

  const auto owners = inventory::OwnerOf(inv);

  // Customers, by the panel login, once per panel and host.
  std::map<std::string, store::Customer> customers;
  std::set<std::string> unread;  // logins whose look-up failed
  // A count that failed makes no customer: the host may be at its ceiling already.
  auto named = store::CustomersNamedOnHost(st_, "plesk-login", host.ID);
  std::int64_t customersLeft = named ? kInventoryCustomers - *named : 0;
  for (const auto& c : inv.Clients) {
    if (c.Type == "admin") continue;
    ++rep.Clients;
    if (const std::string refused = refusedClient(c); !refused.empty()) {
      appendBounded(rep.Problems, refused);
      continue;
    }
    auto found = store::CustomerByIdentity(st_, global, "plesk-login", c.Login, host.ID);
    if (found) {
      customers[c.Login] = *found;
      continue;
    }
    if (!found.error().is(base::ErrKind::not_found)) {
      // A look-up that failed says nothing about the customer's absence: making one now would
      // give the client a second customer.
      appendBounded(rep.Problems, "client " + c.Login + ": " + found.error().message());
      unread.insert(c.Login);
      continue;
    }
    if (customersLeft <= 0) {
      if (customersLeft-- == 0) {
        appendBounded(rep.Problems,
                      named ? fmt::format("client {}: not made, nor any other new client after "
                                          "it: a host's inventories make at most {} customers",
                                          c.Login, kInventoryCustomers)
                            : "client " + c.Login +
                                  ": not made, nor any other new client after it: " +
                                  named.error().message());
      }
      continue;
    }
    store::Customer made;
    made.Kind = c.Type;
    made.Name = nonEmpty(c.Name, c.Login);
    made.Company = c.Company;
    if (!c.Email.empty()) made.Contact = std::map<std::string, std::string>{{"email", c.Email}};
    made.Status = clientStatus(c.Status);
    // Made with its identity or not at all: a customer nothing names would be made again by
    // every inventory, past the host's bound.
    auto stored = store::CreateNamedCustomer(
        st_, global, made, store::Identity{0, "plesk-login", c.Login, host.ID}, base::now(Now));
    if (!stored) {
      appendBounded(rep.Problems, "client " + c.Login + ": " + stored.error().message());
      continue;
    }
    ++rep.CustomersCreated;
    --customersLeft;
    customers[c.Login] = *stored;
  }
  // Reseller links follow the panel.
  for (const auto& c : inv.Clients) {
    if (c.Type == "admin" || c.OwnerLogin.empty() || c.OwnerLogin == "admin") continue;
    auto owner = customers.find(c.OwnerLogin);
    auto mine = customers.find(c.Login);
    if (owner == customers.end() || mine == customers.end()) continue;
    if (mine->second.Parent == owner->second.ID) continue;
    store::Customer linked = mine->second;
    linked.Parent = owner->second.ID;
    // The store refuses a link that would make a loop or a tree deeper than its bound.
    auto r = store::UpdateCustomer(st_, global, linked);
    if (!r) {
      appendBounded(rep.Problems, "client " + c.Login + ": reseller " + c.OwnerLogin + ": " +
                                      r.error().message());
      continue;
    }
    mine->second = *r;
  }

  for (const auto& [login, c] : customers) a.panelCustomers.insert(c.ID);
  std::map<std::int64_t, const inventory::Domain*> domains;
  std::map<std::int64_t, std::int64_t> customerOf;
  for (const auto& d : inv.Domains) {
    domains.try_emplace(d.ID, &d);
    if (auto o = owners.find(d.ID); o != owners.end()) {
      if (auto c = customers.find(o->second); c != customers.end()) customerOf[d.ID] = c->second.ID;
    }
  }
  // States: the client's non-active state reaches its domains, a base's its subdomains.
  std::map<std::string, std::pair<std::string, std::string>> clientState;
  for (const auto& c : inv.Clients) {
    std::string st = nonEmpty(c.State, clientStatus(c.Status));
    if (st != "active") clientState[c.Login] = {st, c.StateBy};
  }
  std::map<std::int64_t, std::pair<std::string, std::string>> state;
  std::map<std::int64_t, base::Time> createdOf;
  for (const auto& d : inv.Domains) {
    std::pair<std::string, std::string> s{d.State, d.StateBy};
    if (auto o = owners.find(d.ID); o != owners.end()) {
      if (auto cs = clientState.find(o->second);
          cs != clientState.end() && activeOrEmpty(s.first)) {
        s = cs->second;
      }
    }
    state[d.ID] = s;
    if (auto [at, known] = panelDay(d.Created); known) createdOf[d.ID] = at;
  }
  for (const auto& d : inv.Domains) {
    if (d.BaseDomainID == 0) continue;
    auto base = state.find(d.BaseDomainID);
    if (base == state.end()) continue;
    if (!activeOrEmpty(base->second.first) && activeOrEmpty(state[d.ID].first)) {
      state[d.ID] = base->second;
    }
  }
  // Accounts: one per webspace, made as its site is taken (below), so a webspace whose site
  // the host's ceiling keeps out leaves nothing behind.
  std::map<std::int64_t, std::int64_t> accountOf;
  std::set<std::int64_t> touched;
  auto account = [&](const inventory::Domain& d) {
    // The webspace of a client whose customer could not be read keeps its stored links: put
    // now, it would lose its customer. Its sites, given neither, keep theirs too.
    if (auto o = owners.find(d.ID); o != owners.end() && unread.contains(o->second)) return;
    store::Account acc;
    acc.Host = host.ID;
    acc.Customer = customerOf.contains(d.ID) ? customerOf[d.ID] : 0;
    acc.ProviderRef = inv.Source + ":" + std::to_string(d.ID);
    acc.Name = base::to_lower(pleskName(d.Name, d.ASCIIName));
    acc.Status = state[d.ID].first.empty() ? "active" : state[d.ID].first;
    acc.Plan = d.Plan;
    acc.PlanSync = d.PlanSync;
    auto put = store::PutAccount(st_, global, acc, base::now(Now));
    if (!put) {
      appendBounded(rep.Problems, "account " + acc.Name + ": " + put.error().message());
      return;
    }
    ++rep.Accounts;
    accountOf[d.ID] = put->account.ID;
    touched.insert(put->account.ID);
  };
  struct pair {
    std::int64_t customer = 0, account = 0;
  };
  auto owned = [&](const inventory::Domain& d) {
    pair p;
    if (auto c = customerOf.find(d.ID); c != customerOf.end()) p.customer = c->second;
    auto acc = accountOf.find(d.BaseDomainID != 0 ? d.BaseDomainID : d.ID);
    if (acc != accountOf.end()) p.account = acc->second;
    return p;
  };

  auto live = store::Sites(st_, global, store::SiteFilter{});
  if (!live) {
    out = std::move(rep);
    return base::fail(live.error());
  }
  for (auto& s : *live) a.live[s.Domain] = std::move(s);
  // The archived sites, read once: a name the inventory gives that is none of them and no live
  // site is a new site, told apart without a read per name.
  store::SiteFilter gone;
  gone.ArchivedOnly = true;
  auto archived = store::Sites(st_, global, gone);
  if (!archived) {
    out = std::move(rep);
    return base::fail(archived.error());
  }
  for (auto& s : *archived) a.archived.emplace(s.Domain, std::move(s));

  // Principal domains, a domain before the longer names below it.
  std::vector<const inventory::Domain*> principals;
  for (const auto& d : inv.Domains) {
    if (d.BaseDomainID != 0) continue;
    if (base::to_lower(pleskName(d.Name, d.ASCIIName)) == base::to_lower(host.Name)) {
      account(d);
      ++rep.Skipped;
      continue;
    }
    principals.push_back(&d);
  }
  std::stable_sort(principals.begin(), principals.end(), [](const auto* x, const auto* y) {
    return std::count(x->Name.begin(), x->Name.end(), '.') <
           std::count(y->Name.begin(), y->Name.end(), '.');
  });
  auto createdUnder = [&](const inventory::Domain& d, const std::string& name) {
    auto c = createdOf.find(d.ID);
    a.created[name] = c == createdOf.end() ? base::Time{} : c->second;
  };
  for (const auto* d : principals) {
    const std::string name = base::to_lower(pleskName(d->Name, d->ASCIIName));
    auto [parent, found] = suffixParent(a.live, name);
    createdUnder(*d, name);
    if (a.live.contains(name) || a.archived.contains(name) || a.creatable > 0) account(*d);
    const pair p = owned(*d);
    applyPanelSite(
        a, panelSite{name, found ? "subdomain" : "principal", found ? parent.ID : 0, p.customer,
                     p.account, state[d->ID].first, state[d->ID].second, d->SystemUser,
                     d->MailService, d->Addresses, d->HostingType == "none"});
  }
  for (const auto& d : inv.Domains) {
    if (d.BaseDomainID == 0) continue;
    auto base = domains.find(d.BaseDomainID);
    if (base == domains.end()) {
      appendBounded(rep.Problems, d.Name + ": base domain unknown");
      continue;
    }
    const inventory::Domain& b = *base->second;
    auto site = a.live.find(base::to_lower(pleskName(b.Name, b.ASCIIName)));
    if (site == a.live.end()) {
      appendBounded(rep.Problems, d.Name + ": its base has no site here");
      continue;
    }
    pair p = owned(d);
    if (p.customer == 0 && p.account == 0) p = owned(b);
    const std::string name = base::to_lower(pleskName(d.Name, d.ASCIIName));
    createdUnder(d, name);
    applyPanelSite(
        a, panelSite{name, "subdomain", site->second.ID, p.customer, p.account, state[d.ID].first,
                     state[d.ID].second, nonEmpty(d.SystemUser, b.SystemUser), d.MailService,
                     d.Addresses.empty() ? b.Addresses : d.Addresses, d.HostingType == "none"});
    ++rep.Subdomains;
  }
  for (const auto& d : inv.Domains) {
    auto site = a.live.find(base::to_lower(pleskName(d.Name, d.ASCIIName)));
    if (site == a.live.end()) continue;
    const std::int64_t parent = site->second.ID;
    const pair p = owned(d);
    for (const auto& al : d.Aliases) {
      if (!al.Web) continue;
      applyPanelSite(a, panelSite{pleskName(al.Name, al.ASCIIName), "alias", parent, p.customer,
                                  p.account, state[d.ID].first, state[d.ID].second, d.SystemUser,
                                  "", d.Addresses, false});
      ++rep.Aliases;
    }
  }

  QueuePresets(a.presets);
  if (!host.Template.empty()) {
    auto renewed = ApplyHostPack(global, host.Name, host.Template, {}, base::now(Now));
    if (!renewed) {
      appendBounded(rep.Problems, "pack " + host.Template + ": " + renewed.error().message());
    } else if (!renewed->Created.empty()) {
      appendBounded(rep.Changed, fmt::format("{}: {} check(s) of the {} pack renewed", host.Name,
                                             renewed->Created.size(), host.Template));
    }
  }
  Reload();
  for (auto id : a.refresh) RefreshSite(id, base::now(Now));

  // Accounts of the host nothing uses any more; only when both reads answered, since an empty
  // "in use" set from a failed read would archive every account and their sites.
  if (AccountsSweep) AccountsSweep();
  store::SiteFilter here;
  here.Host = host.Name;
  auto accounts = store::Accounts(st_, global, host.Name, false);
  auto placed = store::Sites(st_, global, here);
  if (accounts && placed) {
    std::set<std::int64_t> inUse;
    for (const auto& s : *placed) {
      if (s.Account != 0 && base::is_zero(s.Archived)) inUse.insert(s.Account);
    }
    // A site served by another host may still name an account of this one: archiving the
    // account would archive that site.
    for (const auto& [domain, s] : a.live) {
      if (s.Account != 0 && s.Host != 0 && s.Host != host.ID) inUse.insert(s.Account);
    }
    for (const auto& acc : *accounts) {
      if (touched.contains(acc.ID) || inUse.contains(acc.ID)) continue;
      if (auto r = store::ArchiveAccount(st_, global, acc.ID, base::now(Now)); !r) {
        appendBounded(rep.Problems, "account " + acc.Name + ": " + r.error().message());
      }
    }
  }

  // Sites on this host that the inventory no longer names.
  if (auto again = store::Sites(st_, global, here); again) {
    for (auto s : *again) {
      if (a.seen.contains(s.Domain) || !base::is_zero(s.Archived)) continue;
      appendBounded(rep.Vanished, s.Domain);
      const std::int64_t serving = confirmedHost(s);
      if (serving != 0 && serving != host.ID) {
        // Served elsewhere: only this host's claim on it ends.
        if (auto r = store::UnplaceOn(st_, global, s.ID, host.ID, base::now(Now)); !r) {
          appendBounded(rep.Problems, s.Domain + ": " + r.error().message());
        }
        continue;
      }
      if (!placedByPanel(s)) continue;
      if (auto r = store::Unplace(st_, global, s.ID, base::now(Now)); !r) {
        appendBounded(rep.Problems, s.Domain + ": " + r.error().message());
        continue;
      }
      s.Preset = "unhosted";
      s.Tags = withTag(std::move(s.Tags), "unhosted");
      auto put = store::PutSite(st_, global, s, "", "plesk", base::now(Now));
      if (!put) {
        appendBounded(rep.Problems, s.Domain + ": " + put.error().message());
        continue;
      }
      QueuePresets({s.Domain});
      store::Event ev;
      ev.TS = base::now(Now);
      ev.Kind = "site.unhosted";
      ev.SubjectKind = "site";
      ev.SubjectID = s.ID;
      ev.Severity = "info";
      ev.Actor = actor;
      ev.Summary = s.Domain + " is no longer hosted on " + host.Name +
                   (registrable(s.Domain) == s.Domain ? " — kept on watch (DNS, registration)"
                                                      : " — its history is kept");
      (void)store::AddEvent(st_, ev);  // the site is unhosted whether or not this is told
    }
    std::sort(rep.Vanished.begin(), rep.Vanished.end());
  }
  out = std::move(rep);
  return base::ok();
}

}  // namespace kestrane::engine
