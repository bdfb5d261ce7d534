// The site problems catalogue and a site's problem tags: gathered from the checks that watch
// it, its status, its mail route and its hosting plan, always in catalogue order.
#include "engine/status/problems.hpp"

#include <algorithm>
#include <set>

#include "engine/impl.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

// The catalogue in its order: tag, label, what it means, what to do, whose business it is.
const std::vector<ProblemEntry>& catalogue() {
  // The place of an entry in this list is its rank: positions() numbers the entries from 0 and
  // sortProblems orders by that number, so moving an entry reorders the tags of every site. Tags
  // must be unique, since the maps built from the list keep the first of two. The tags
  // "elsewhere", "slow", "cert-single", "mail-route" and "plan-unsynced" are also spelled out in
  // problemsOf and siteTroubles, so renaming one here alone would leave it without a label or help
  // and sort it last.
  static const std::vector<ProblemEntry> entries = {
      {"nxdomain", "Does not resolve",
       "The domain name leads nowhere at all: nothing on the internet can say which machine to "
       "reach for it.",
       "Check with the registrar that the domain is still registered and still names the right "
       "name servers.",
       "registrar"},
      {"registration", "Registration",
       "The domain's registration itself is in trouble: expired, held, or unknown at the registry.",
       "Renew the domain where it was bought, or ask that registrar what is holding it.",
       "registrar"},
      {"cert-bad", "Certificate invalid",
       "The certificate securing the site has expired or is made out to another name, and visitors "
       "are shown a security warning instead of the site.",
       "Ask the admin to issue a new certificate for this domain.", "host"},
      {"server-error", "Server error",
       "The site broke while answering and shows an error page instead of its content.",
       "Ask whoever maintains the site to read its error log: this is nearly always the site's own "
       "software.",
       "site"},
      {"timeout", "No answer",
       "Nothing answered within the time allowed, so the site looks down to its visitors.",
       "Ask the admin if it does not clear by itself within a few minutes: the host may be "
       "overloaded or unreachable.",
       "host"},
      {"forbidden", "401 or 403",
       "The site answers but refuses to show the page: it either asks for a password or denies "
       "access outright.",
       "If the page is protected on purpose, say so and have a public page watched instead; "
       "otherwise have the site's access rules looked at.",
       "site"},
      {"not-found", "404",
       "The address being watched answers \"page not found\", so either the page has moved or the "
       "wrong address is being watched.",
       "Open the address in a browser and, if the page has moved, have the watched address "
       "corrected.",
       "site"},
      {"mail-route", "Local mail, MX elsewhere",
       "The domain's mail is handled by another provider while the host still keeps a mailbox for "
       "it, so mail the host itself sends to this domain lands in that unused mailbox instead of "
       "reaching the real one.",
       "Ask the admin to switch off the mail service for this domain on the host.", "host"},
      {"dnssec", "DNSSEC broken",
       "The domain carries a signature meant to prove its answers are genuine, that signature no "
       "longer matches, and careful visitors are refused the site altogether.",
       "Ask the registrar to update or remove the domain's signing keys.", "registrar"},
      {"dns-differ", "DNS differs",
       "The domain's own name servers and what the rest of the internet sees do not say the same "
       "thing, usually because a recent change has not spread everywhere yet.",
       "Give it a few hours, and tell the admin if the difference is still there.", "host"},
      {"shadow-zone", "Zone not delegated",
       "The host keeps a set of records for this name that the domain above never hands over to "
       "it, so those records are never used and only mislead.",
       "Ask the admin to remove the unused records, or to have the name handed over properly.",
       "host"},
      {"holding-page", "Holding page",
       "The address shows a maintenance or coming-soon page instead of the site itself.",
       "If the site is meant to be live, publish it or ask whoever is building it to finish.",
       "site"},
      {"elsewhere", "Answers elsewhere",
       "The domain sends visitors to a machine other than the host it is set up on, so what they "
       "see is served somewhere else.",
       "Confirm where the domain is meant to point, and have whoever holds its records correct "
       "them.",
       "site"},
      {"cert-soon", "Certificate expiring",
       "The certificate that makes a visitor's connection to the site secure runs out soon.",
       "Renewal is normally automatic, so leave it a day and tell the admin if the warning is "
       "still there.",
       "host"},
      {"slow", "Slow", "The site answers, but takes longer than the time set as acceptable here.",
       "Ask whoever maintains the site to look at what is slow, which is more often the site "
       "itself than the host.",
       "site"},
      {"no-www", "No www",
       "The address with www in front of the domain does not lead to this site, so visitors who "
       "type it are sent nowhere or to something else.",
       "Ask the admin to make the www address lead to the site.", "host"},
      {"no-aaaa", "No IPv6",
       "The host can be reached over the newer kind of internet address, but the domain publishes "
       "none, so visitors on newer networks take a detour to get here.",
       "Ask the admin to publish the host's newer address for this domain.", "host"},
      {"spf", "SPF",
       "The domain publishes more than one of the records that list who may send mail in its name, "
       "and mail systems treat that as invalid.",
       "Ask the admin to merge them into a single record.", "host"},
      {"spf-ours", "SPF lacks ours",
       "The domain lists who may send mail in its name, and the host it is served from is not in "
       "that list, so mail sent from here can be refused.",
       "Ask the admin to add the host to that list.", "host"},
      {"no-spf", "No SPF",
       "The domain publishes no record listing who may send mail in its name, so its mail is more "
       "likely to be filed as spam.",
       "Ask the admin to publish one for the domain.", "host"},
      {"plan-unsynced", "Plan out of sync",
       "The hosting account no longer matches the hosting plan it was sold with, usually because a "
       "setting was changed by hand.",
       "Ask the admin whether to put the account back on its plan or to leave it as it is.",
       "host"},
      {"cert-single", "No wildcard",
       "The certificate securing the site covers this one name only, so any other name added under "
       "the domain will need a certificate of its own.",
       "Nothing to do unless a subdomain shows a security warning, and then ask the admin for a "
       "certificate that covers it.",
       "host"},
      {"no-sitemap", "No sitemap",
       "The site offers search engines neither a list of its pages nor the small file they read "
       "first, which makes it harder to find.",
       "Ask whoever maintains the site to publish a sitemap: most site software can produce one.",
       "site"},
  };
  return entries;
}

// Turns the catalogue's order into a lookup: "nxdomain" gives 0, "slow" gives 14, "no-sitemap"
// gives 22. Built once, at the first call, so the ranks are fixed for the life of the process.
const std::map<std::string, std::size_t>& positions() {
  static const std::map<std::string, std::size_t> pos = [] {
    std::map<std::string, std::size_t> m;
    // A repeated tag would keep its first index and leave the map smaller than the list, and
    // sortProblems relies on the map's size being above every index.
    for (std::size_t i = 0; i < catalogue().size(); ++i) m.emplace(catalogue()[i].Tag, i);
    return m;
  }();
  return pos;
}

}  // namespace

// Built from the catalogue at the first call and never changed afterwards, so the reference stays
// good and can be read from several threads without a lock. A tag outside the catalogue has no
// entry, so look one up with find unless it is known to come from the catalogue.
const std::map<std::string, ProblemHelp>& problemHelpByTag() {
  static const std::map<std::string, ProblemHelp> help = [] {
    std::map<std::string, ProblemHelp> m;
    for (const auto& e : catalogue())
      m.emplace(e.Tag, ProblemHelp{e.Label, e.Means, e.Do, e.Whose});
    return m;
  }();
  return help;
}

// The labels alone, for callers that need no help text; same lifetime and same gaps for unknown
// tags as problemHelpByTag.
const std::map<std::string, std::string>& problemLabels() {
  static const std::map<std::string, std::string> labels = [] {
    std::map<std::string, std::string> m;
    for (const auto& e : catalogue()) m.emplace(e.Tag, e.Label);
    return m;
  }();
  return labels;
}

// Sorts in place by catalogue rank. Nothing is dropped: unknown tags go to the end and repeats
// stay, side by side. For example "zzz", "slow", "nxdomain" rank 23, 14 and 0, and come out as
// "nxdomain", "slow", "zzz".
void sortProblems(std::vector<std::string>& tags) {
  const auto& pos = positions();
  // One past the highest index, 23 for the 23 entries, so an unknown tag ranks after every known
  // one.
  const std::size_t last = pos.size();
  auto rank = [&](const std::string& t) {
    auto it = pos.find(t);
    return it == pos.end() ? last : it->second;
  };
  // Unknown tags all share one rank; the stable sort keeps them in the order they came in, so the
  // result does not vary from one call to the next.
  std::stable_sort(tags.begin(), tags.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

// Hands out copies, so a caller may change what it gets without touching the shared catalogue.
std::vector<ProblemEntry> ProblemCatalogue() {
  std::vector<std::string> tags;
  for (const auto& e : catalogue()) tags.push_back(e.Tag);
  sortProblems(tags);
  const auto& help = problemHelpByTag();
  std::vector<ProblemEntry> out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    // at() throws for a tag it does not know, which cannot happen here: these tags and the help
    // map both come from the catalogue.
    const ProblemHelp& h = help.at(t);
    out.push_back(ProblemEntry{t, h.Label, h.Means, h.Do, h.Whose});
  }
  return out;
}

// Gathers what can be told from memory, without reading the store: the status word the caller
// passes and the checks listed for the site. A site with no checks gets "elsewhere" or nothing.
std::vector<std::string> EngineImpl::problemsOf(std::int64_t site, std::string_view status) {
  // A set, because several checks of one site can report the same tag and it should be listed
  // once.
  std::set<std::string> tags;
  if (status == "external") tags.insert("elsewhere");
  {
    // Held while the checks are read and released before the sort, which works on copied strings
    // only.
    std::lock_guard lock(mu_);
    if (auto it = bySite_.find(site); it != bySite_.end()) {
      for (const auto& p : it->second) {
        tags.insert(p->Problems.begin(), p->Problems.end());
        // The limit is asked for this site. Zero or less means no limit, and the comparison is
        // strict: with a limit of 2 s, a total of exactly 2 s is not slow but 2.1 s is.
        if (const base::Duration slow = p->slowFor(site);
            p->TargetRow.Kind == "http" && slow > base::Duration::zero() && p->LastTotal > slow) {
          tags.insert("slow");
        }
        // A check with no certificate names says nothing either way. One check whose certificate
        // has no wildcard is enough for the tag, even if another check of the site saw one.
        if (!p->certNames.empty() && !p->certWildcard) tags.insert("cert-single");
      }
    }
  }
  // The set yields alphabetical order, so "cert-single" comes before "slow" until the sort puts
  // rank 14 ahead of 21.
  std::vector<std::string> out(tags.begin(), tags.end());
  sortProblems(out);
  return out;
}

// Adds to problemsOf what only the store knows, the mail route and the hosting plan. Both store
// reads happen outside mu_, which problemsOf takes and releases on its own.
std::vector<std::string> EngineImpl::siteTroubles(std::int64_t site, std::string_view status) {
  auto rec = store::SiteByID(st_, store::Global(), site);
  // When the site's record cannot be had, the tags from its checks are still returned; an empty
  // list would read as a site without trouble.
  if (!rec) return problemsOf(site, status);
  // A site the panel has suspended, disabled or let expire has that one trouble only.
  if (!rec->PanelState.empty()) return {};
  std::vector<std::string> tags = problemsOf(site, status);
  // Both halves are needed: mail handled elsewhere is no problem once the local mail service is
  // off.
  if (rec->MailService == "enabled" && rec->MXState == "elsewhere") tags.push_back("mail-route");
  if (rec->Account != 0) {
    // A failed account lookup or an empty sync state adds no tag; any other word than "synced"
    // does.
    if (auto acc = store::AccountByID(st_, store::Global(), rec->Account);
        acc && !acc->PlanSync.empty() && acc->PlanSync != "synced") {
      tags.push_back("plan-unsynced");
    }
  }
  // Sorted again because the tags added above sit at the end: "elsewhere", "slow", "mail-route"
  // become "mail-route" (7), "elsewhere" (12), "slow" (14).
  sortProblems(tags);
  return tags;
}

}  // namespace kestrane::engine
