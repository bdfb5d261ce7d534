// Sites: the websites being watched, known by their domain (the main file's `sites` table).
//
// A site's domain is normalised (NormalizeDomain) and unique over live and archived sites, so
// putting an archived site's domain again revives that row with its id and history. PutSite
// creates or updates a site under the actor's scope and may record that it lives on a host
// (placements.hpp); archiving ends its open placements; purging deletes it for good. The
// narrow writers below the put are the engine's and the inventory reconciliation's: they take
// no actor and record what was observed, reporting whether anything changed where callers act
// on real changes only. Reads are in site_queries.hpp.
//
// Every change is one transaction of the main file's serialised write, so a put whose
// placement fails leaves nothing behind. All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/monitors.hpp"

namespace kestrane::store {

class Store;

struct Site {
  std::int64_t ID = 0;
  std::string Domain{};         // normalised
  std::string Type{};           // "principal", "alias" or "subdomain"
  std::int64_t ParentSite = 0;  // the site an alias or subdomain hangs under, 0 = none
  std::int64_t Account = 0;     // the owning hosting account, 0 = none
  std::int64_t Customer = 0;    // the owning customer, 0 = none
  std::vector<std::string> Tags{};
  std::string Preset{};  // the preset word the provisioning reads ("unhosted")
  std::string CanonicalURL{};
  base::Time CanonicalChecked{};
  std::string Forward{};
  std::string Status{};  // derived by the engine; "unknown" at first
  std::string StatusReason{};
  base::Time StatusSince{};
  std::string CheckURL{};  // overrides the canonical URL for the HTTP preset check
  base::Time PanelCreated{};
  std::string PanelState{};  // "", "suspended", "disabled" or "expired"
  std::string SystemUser{};
  std::vector<std::string> PanelAddrs{};
  std::string NSManaged{};
  std::string NSDetail{};
  std::string MailService{};
  std::string MXState{};
  std::string MXDetail{};
  std::vector<std::string> Problems{};
  std::string Note{};
  base::Time Created{};
  base::Time Archived{};  // zero = live

  // Derived when read, ignored when written: the host of the current placement (0 = none)
  // and the last total time and addresses of the site's HTTP preset check.
  std::int64_t Host = 0;
  base::Duration Response{};
  std::string Address{};
  std::string V4{};
  std::string V6{};
};

// What PutSite stored and whether it made a new row.
struct SitePut {
  Site site;
  bool created = false;
  bool handed_over = false;  // the site changed customer
  // The channels a change of hands took out of the site's alert rule (they spoke for the
  // previous side only).
  std::vector<std::int64_t> dropped_channels;
};

// Inside a main-file write, once site `site` changed customer from `from` to `to` (0 = none):
// hands over its monitors (handOverSiteMonitorsTx, recording in `moved` the checks that went
// whole), takes the previous side's channels out of its alert rule (returned) and starts its
// time with the new customer. `FinishHandOver` then moves their open incidents in the history
// file, after the main file's transaction is committed.
base::Result<std::vector<std::int64_t>> handOverSiteTx(platform::sqlite::Tx& tx, std::int64_t site,
                                                       std::int64_t from, std::int64_t to,
                                                       base::Time now, HandOver& moved);
base::Result<void> FinishHandOver(Store& s, const HandOver& moved);

// The host name of an address: trimmed and lower-cased; of a URL ("://") its host alone;
// path, query, fragment, port and one final dot dropped. The result must be two or more dot-
// separated labels of a-z, 0-9, "_" and inner "-"; otherwise "site: <quoted text> is not a
// domain: invalid" (ErrKind::invalid).
base::Result<std::string> NormalizeDomain(std::string_view text);

// Creates the site of NormalizeDomain(site.Domain) or updates the one with that domain, and,
// when host_name is not empty, records a placement on that live host from `source` ("manual"
// when empty). The record's ID and derived fields are ignored; a new site is written with the
// record's check URL like its other fields. An update writes type, parent,
// tags, preset, note and check URL exactly as given (pass stored values to keep them), and
// account and customer too for a global actor; a host-scoped actor's account or customer of 0
// keeps the stored one, any other it sees replaces it. It revives an archived site.
// A non-global actor may only update a site it sees, and may only name a parent site, account
// or customer it sees. Placing is for global and host-scoped actors; a customer or site scope
// cannot create sites. Returns the stored site as the site row query reads it.
base::Result<SitePut> PutSite(Store& s, const Scope& actor, Site site, std::string_view host_name,
                              std::string_view source, base::Time now);

// Revives the archived site lower(domain) within the actor's sites; nothing else changes.
// Needs the write flag; forbidden for customer and site scopes.
base::Result<void> RestoreSite(Store& s, const Scope& actor, std::string_view domain);
// Archives the live site lower(domain) within the actor's sites and ends its open placements.
// Needs the write flag; forbidden for customer and site scopes.
base::Result<void> ArchiveSite(Store& s, const Scope& actor, std::string_view domain,
                               base::Time now);
// Deletes the site lower(domain), live or archived: its live monitors lose the site and are
// disabled and archived, its placements go with it, its aliases lose their parent, and the
// check rows are recomputed. Needs the write flag, then a global actor.
base::Result<void> PurgeSite(Store& s, const Scope& actor, std::string_view domain, base::Time now);

// Sets status and reason, moving the start to `since`, when either differs; true when written.
base::Result<bool> SetSiteStatus(Store& s, std::int64_t id, std::string_view status,
                                 std::string_view reason, base::Time since);
// The hosting panel's facts: each writes only a different value and reports whether it did;
// "site #<id>: not found" for an id that names no site. A zero time is ignored.
base::Result<bool> SetPanelState(Store& s, std::int64_t id, std::string_view state);
base::Result<bool> SetPanelCreated(Store& s, std::int64_t id, base::Time created);
base::Result<bool> SetSystemUser(Store& s, std::int64_t id, std::string_view user);
base::Result<bool> SetPanelAddrs(Store& s, std::int64_t id, const std::vector<std::string>& addrs);
// Sets the site's problem tags (stored as "" when empty); true when they changed.
// "site problems: not found" for an id that names no site.
base::Result<bool> SetSiteProblems(Store& s, std::int64_t id,
                                   const std::vector<std::string>& problems);
// Overrides the URL of the site's HTTP preset check (trimmed; empty clears it). Needs the
// write flag and a site the actor sees: "site #<id>: not found" otherwise.
base::Result<void> SetCheckURL(Store& s, const Scope& actor, std::int64_t id, std::string_view url);

// The observers' writers; none reports a change, and an unknown site is no error.
base::Result<void> SetSiteMailService(Store& s, std::int64_t id, std::string_view service);
base::Result<void> SetCanonical(Store& s, std::int64_t id, std::string_view url,
                                std::string_view forward, base::Time checked);
// On the live site of lower(domain); empty state and detail clear the observation.
base::Result<void> SetSiteMX(Store& s, std::string_view domain, std::string_view state,
                             std::string_view detail);
base::Result<void> SetSiteNS(Store& s, std::string_view domain, std::string_view managed,
                             std::string_view detail);

// The select list of every whole-site read, over `sites s`; its derived response column is
// named `response`. Read a row of it with scanSite.
std::string siteColumns();
Site scanSite(const platform::sqlite::Row& r);
// "SELECT <siteColumns()> FROM sites s".
std::string siteSelect();
// The select list of a site's figures over `sites s`: ID, Tags, Status, Problems,
// Archived, NSManaged and Response (named `response`); scanSiteFigures reads a row of it into a
// Site whose other fields stay empty.
std::string siteFigureColumns();
Site scanSiteFigures(const platform::sqlite::Row& r);

}  // namespace kestrane::store
