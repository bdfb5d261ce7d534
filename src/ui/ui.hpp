// The console: the server-rendered web interface, mounted at "/" beside the JSON API and the
// agent endpoints.
//
// One UI is built at start-up by New. It owns the parsed page templates, the console's router
// (every route behind its guard), the sign-in state that lives only in memory (pending second
// steps, last accepted code steps, sign-in links, reset tokens) and a 10-second cache of the
// header's trouble pill. Every page is one template set executed through "layout" with one
// `page` value (page.hpp); `render` completes that value from the request and answers it whole
// or, for the live refresh, only the regions the browser asked for.
//
// Threads: after New nothing but the sign-in maps (under pmu_), the pill cache (under
// selfMu_), the flag that an account exists and the objects with their own locks (limiter, step
// ledger, Argon2id gate) changes; every handler may run on many request threads at once. No lock is
// held across a store call, a code check or a rendering. The engine, the sessions, the logger and
// the tree handed to New must outlive the UI.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/admission.hpp"
#include "auth/limiter.hpp"
#include "auth/sessions.hpp"
#include "auth/totp.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "checks/tls.hpp"
#include "config/config.hpp"
#include "engine/run/views.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/query_rules.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"
#include "platform/template/template.hpp"
#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/results_storage.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"
#include "ui/page.hpp"
#include "ui/status.hpp"

namespace kestrane::engine {
class Engine;
}
namespace kestrane::store {
class Store;
}

namespace kestrane::ui {

namespace http = platform::http;

// A sign-in waiting for its one-time code.
struct pendingTOTP {
  store::User user;  // as read at the password step
  base::Time expires{};
};

// A one-time sign-in or password-reset link.
struct signinLink {
  std::int64_t user = 0;
  std::string by;  // who minted a sign-in link; the address that asked for a reset
  base::Time expires{};
};

// A monitor as pages list it: the stored monitor with its target's check state (none when it
// could not be read), the newest result of each family and pair, and the target.
struct monitorRow {
  store::Monitor monitor;
  std::optional<store::Check> Check;
  std::vector<checks::Result> Last;
  std::optional<store::Target> Target;
};
// The monitor's JSON with "Check", "Last" and "Target" (the target through targetData).
nlohmann::json monitorRowData(const monitorRow& row);

// ---- the DNS history page (dnshistory.cpp) ----

// A DNS snapshot's data: record type → the answered values, in the order written.
using dnsRecords = std::map<std::string, std::vector<std::string>, std::less<>>;

// A value answered at the chosen instant; Gone when it is no longer answered today.
struct dnsValue {
  std::string Value;
  bool Gone = false;
};
// One record type at the chosen instant: its values then, and those answered today only.
struct dnsTypeThen {
  std::string Type;
  std::vector<dnsValue> Then;
  std::vector<std::string> Since;
};
// One row of the change list: when the state began, how long it held, what changed, and
// whether it is the state shown above.
struct dnsChange {
  base::Time At{};
  std::string Held;
  std::vector<std::string> Lines;
  bool On = false;
};
// One fact of a certificate or registration snapshot.
struct flatField {
  std::string Key;
  std::string Value;
};

// The instant of the query parameter "at": Unix seconds, or a local "YYYY-MM-DDTHH:MM",
// "YYYY-MM-DDTHH:MM:SS" or date alone (local midnight); else (now, false).
std::pair<base::Time, bool> pickedInstant(const http::Request& r, base::Time now);
// The types with values in any of the maps, once: the usual ones in their fixed order, then
// the others by byte order.
std::vector<std::string> orderedTypes(std::span<const dnsRecords> maps);
// One line per type that differs: the type, " +value" per added value, " −value" per removed.
std::vector<std::string> changeLines(const dnsRecords& older, const dnsRecords& newer);
// How long a state held: "under a minute", "%d min", "%d h" below 48 h, else "%d days".
std::string heldFor(base::Duration d);
// The members of a JSON object as facts, sorted by key: null as "—", a list joined by ", ",
// anything else in its default text.
std::vector<flatField> flatFields(const nlohmann::json& object);
// A snapshot's data as records; data that does not decode is the empty set.
dnsRecords decodeRecords(std::string_view data);

// ---- incident and event views (views.cpp) ----

// An incident as every console page names it: what it is about and where that lives.
struct incidentView {
  store::Incident incident;
  std::string Subject;       // a site's domain, a host's name, a check's name or the target's key
  std::string Link;          // the subject's console path; empty when nothing resolved
  std::string Kind;          // the target's kind
  std::int64_t Monitor = 0;  // the first monitor watching the target; 0 when none
  std::string Check;         // that monitor's name
  std::string HostCheck;     // with a host for subject: its check's name without the host's
  std::int64_t Folded = 0;   // incidents folded under it, where a list counts them
};
// An event with its subject named and linked.
struct eventView {
  store::Event event;
  std::string Subject;
  std::string Link;
  std::string History;  // every event of this kind about this subject; empty without one
};
// The incident's API JSON with the view's fields beside it.
nlohmann::json incidentViewData(const incidentView& v);
// What names a window to a viewer: its title (else "maintenance window #<id>") when the viewer
// sees it, as the windows list does; "a maintenance window" to a scoped viewer otherwise (the
// whole estate reads the number of one that is gone).
std::string windowNameFor(store::Store& st, const store::Scope& viewer, std::int64_t window);
// The open incidents of a list (API JSON with "target") the viewer may acknowledge, by the
// store's own rule (store::AcknowledgeableTargets), marked "ackable": the act forms show only
// there. The list comes back.
nlohmann::json markAckable(store::Store& st, const store::Scope& viewer, nlohmann::json incidents);
nlohmann::json eventViewData(const eventView& v);

// The cursor of one paged list, drawn by the "pager" partial.
struct pager {
  std::string Param;   // the query parameter of the list's cursor
  std::string Older;   // the cursor of the next older page; empty when none
  bool Newer = false;  // the list was asked for with a cursor
  // Lists that can step back one page: the query parameter of that cursor, and the cursor of
  // the page just newer than this one (empty when none, or when the list cannot step back).
  std::string NewerParam{};
  std::string NewerAt{};
};
nlohmann::json pagerData(const pager& p);

// The rows [offset, offset+size) of a whole list, newest first, by an offset cursor: a
// negative cursor or one past the end starts at the top, while Newer still tells that a cursor
// was given.
template <class T>
std::pair<std::span<const T>, pager> pageSlice(const std::vector<T>& rows, std::int64_t cursor,
                                               int size, std::string param) {
  pager pg{std::move(param), "", cursor > 0};
  const auto n = static_cast<std::int64_t>(rows.size());
  const std::int64_t offset = cursor >= 0 && cursor <= n ? cursor : 0;
  std::int64_t end = offset + size;
  if (end < n) {
    pg.Older = std::to_string(end);
  } else {
    end = n;
  }
  return {std::span<const T>(rows.data() + offset, static_cast<std::size_t>(end - offset)),
          std::move(pg)};
}

// The text of one evidence row: a "gzip" blob inflated up to 256 KiB (empty when its header
// does not read, what inflated when the stream breaks off), any other encoding as it is.
std::string decodeEvidence(const store::Evidence& e);
// A text as one URL query component: a blank as "+", reserved bytes as %XX.
std::string queryComponent(std::string_view s);

// ---- publications as the console lists them (views.cpp) ----

// One publication with its page, words and the names of what it touched.
struct publishedRow {
  store::PublishedIncident pub;
  std::string PageTitle;
  std::string PageSlug;
  std::string ImpactWord;
  std::string StatusWord;
  std::string Class;
  std::vector<std::string> Affected;
  std::string PublicURL;
};
nlohmann::json publishedRowData(const publishedRow& r);
// "kind:id" → the name under which the page shows that thing.
using pageLabelMap = std::map<std::string, std::string, std::less<>>;
// The impact's colour class: down, warn or info.
std::string impactClass(std::string_view impact);

// ---- the alerting block (alerting.cpp) ----

// One importance kind as the alerting forms offer it.
struct importanceKind {
  std::string Key;
  std::string Label;
  std::string Hint;
};
// One loudness level: the shift the rule stores, and its words.
struct importanceRow {
  int Value = 0;
  std::string Label;
};
// The four kinds (all, core, host, site) and the five levels (2 down to -2), in order.
const std::vector<importanceKind>& importanceKinds();
const std::vector<importanceRow>& importanceRows();

// A subject's own alert rule as its form shows it. Where is "inherit" (no rule, or a rule that
// names no channel list), "none" (an empty list: alerts go nowhere) or "these".
struct alertingView {
  std::string Scope;  // "site", "host", "monitor" or "group"
  std::string Ref;    // what the form's address names: a domain, a host name or an id
  std::vector<store::Channel> Channels;
  std::set<std::int64_t> Chosen;
  std::string Where = "inherit";
  std::map<std::string, std::string, std::less<>> Importance;  // kind → shift in decimal
  std::vector<importanceKind> Kinds;
  std::vector<importanceRow> Levels;
  // Whether the viewer may change the rule (the store's own write check): the form shows only
  // then.
  bool Writable = false;
};
// The view for the "alerting" partial; each channel only as ID, Name, Kind and On (chosen).
nlohmann::json alertingData(const alertingView& v);

// ---- windows, announcements, data maintenance, about, domains (windows.cpp, datapages.cpp,
// domains.cpp) ----

// A maintenance window with what it covers in words and where that lives (empty when the
// viewer cannot look it up).
struct windowView {
  store::MaintenanceWindow window;
  std::string Subject;
  std::string Link;
  bool Own = true;  // within the viewer's own scope (closable); else it only covers something there
};
// The window's API JSON with Subject, Link, DailyAt (the local clock time it starts at) and
// FromLocal / ToLocal (its start and end for a local date-and-time field).
nlohmann::json windowViewData(const windowView& v);
// The maintenance notice prepared from a window: its subject and body; the status page with
// the lowest id, when there is one, gives the closing line under publicBase.
struct announcementText {
  std::string Subject;
  std::string Body;
};
announcementText announcementFor(const store::MaintenanceWindow& w,
                                 const std::vector<store::StatusPage>& pages,
                                 std::string_view publicBase);
// One month of one machine on disk, named for display. Removable when the month-removal route
// can name the machine: a host that exists, archived or not; the line of no machine (id 0)
// and that of a machine gone for good are left to retention.
struct storageRowView {
  store::StorageRow row;
  std::string Name;
  bool Removable = false;
};
// The twelve terms the console uses, each {"term", "long", "text"}.
nlohmann::json Glossary();
// The query of a customer's overview: "owner" set to id, every other parameter kept, keys
// sorted.
std::string customerQuery(std::string_view raw_query, std::int64_t id);
// ---- the alerting settings pages (channels.cpp) ----

// One line of how loud a channel is: an urgency key, what it stands for, and its level when a
// channel sets none.
struct urgencyRow {
  std::string Key;
  std::string Label;
  int Default = 0;
};
// critical, warning, recovery and test, in this order, with the channels' default levels.
std::vector<urgencyRow> urgencyRows();
// The channels a rule names: "" for none (it inherits), "nowhere" for an empty list, else the
// names in the list's order ("#" and the id for a channel not among `channels`).
std::string channelNames(const std::vector<store::Channel>& channels,
                         const std::optional<std::vector<std::int64_t>>& list);
// A subscription with what it is about, where it goes and from which severity up, in words.
struct subscriptionRow {
  store::Subscription sub;
  std::string Subject;
  std::string Channel;
  std::string Floor;
};
nlohmann::json subscriptionRowData(const subscriptionRow& row);
// ---- the site and monitor pages (site.cpp, monitor.cpp) ----

// One record type of a DNS answer and its values, one per record.
struct dnsTypeRecords {
  std::string Type;
  std::vector<std::string> Values;
  bool Via = false;
};
// The records a DNS check last wrote down: where they come from ("on file since" and the
// snapshot's local time), how long one resolution took, and the records by type.
struct dnsView {
  std::string Source;
  base::Duration Took{};
  std::string Error;
  std::vector<dnsTypeRecords> Records;
};
nlohmann::json dnsViewData(const dnsView& v);
// The record types of an answer in the order it is read: SOA, NS, the parent's NS and DS, A,
// AAAA, MX, TXT, CNAME, CAA, DS, DNSKEY, then the others; types without a value left out.
std::vector<dnsTypeRecords> answerRecords(const dnsRecords& data);
// The events that concern a kind of check, in their order: those whose kind begins with one
// of the kind's prefixes; a kind without a list keeps them all.
std::vector<store::Event> eventsOfKind(const std::vector<store::Event>& events,
                                       std::string_view kind);
// The target's parameters for the "as it is stored" fold: {Key, Value, Sealed} by key, a
// sealed one without its value.
nlohmann::json paramLines(const store::Target& t);

// What the cards of a site's page say.
struct siteHealth {
  double Avail24 = -1, Avail30 = -1, Net24 = -1, Net30 = -1;
  base::Duration Response{}, Avg24{}, Wait{}, RTT{};
  std::int64_t CertDays = -1;
  std::string CertIssuer, CertSubject, CertProblem;
  std::vector<std::string> CertNames;
  std::string CertKey;
  std::int64_t CertValidFor = 0;
  bool CertWildcard = false;
  base::Time CertExpires{};
  std::string DNSStatus, DNSDetail, DNSOn, DNSSEC, DNSSECWhy;
  std::int64_t DNSResolverMs = 0, DNSAuthMs = 0;
  int HTTPStatus = 0;
  std::string CDN, Server;
};
nlohmann::json siteHealthData(const siteHealth& h);
// Raw and net availability from counts per status; -1 where unknown.
std::pair<double, double> availabilityOf(const std::map<std::string, std::int64_t>& counts);

// One line of a site's timeline.
struct timelineEntry {
  base::Time TS{};
  base::Time End{};
  std::string Kind;  // "incident", "event" or "placement"
  std::string Severity;
  std::string Text;
  std::string Link;
};
// Incidents, events (status changes and audit aside) and placements, newest first, 60 at most.
std::vector<timelineEntry> timeline(const std::vector<store::Incident>& incidents,
                                    const std::vector<store::Event>& events,
                                    const std::vector<store::Placement>& placements,
                                    const std::map<std::int64_t, store::Host>& hosts);
// The monitors of one target kind, in their given order.
struct monitorGroup {
  std::string Kind;
  std::vector<const monitorRow*> Rows;
};
// By kind: http, tls, dns, ping and port first, then the other kinds by name.
std::vector<monitorGroup> groupMonitors(const std::vector<monitorRow>& rows);
// The target whose figures stand for the site: the first "preset:http" monitor's, else the
// first "preset:redirect" one's, else the first plain web check's; 0 for none.
std::int64_t principalTarget(const std::vector<monitorRow>& rows);
// The chart blocks of a site's page, in their order.
nlohmann::json chartDescriptors(const std::vector<monitorRow>& rows, std::int64_t principal,
                                const store::Site& site);
// The host name a site's certificate is checked for: its canonical address's host, else its
// domain.
std::string certName(const store::Site& site);

// What a machine's agent says, worded for the host page (host.hpp).
struct agentView;

// Who may reach a route: anybody, anybody signed in, accounts of global scope, accounts of
// global or writing scope. The signed-in guard sends everybody else to the sign-in page; the
// other two answer the router's plain 404, so a page looks absent to those who may not see it.
enum class Guard { none, signedIn, admin, manager };

// A handler behind a guard: the writer, the request and the signed-in account.
using GuardedHandler =
    std::function<void(http::ResponseWriter&, http::Request&, const store::User&)>;

struct svcRow;
class svcWords;

class UI {
 public:
  // Use New.
  UI(engine::Engine& eng, auth::Sessions& sessions, base::Logger& log, std::string version,
     const platform::embedded::Tree& tree);
  // Cancels the reset mails in flight and waits for their tasks.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // The console's routes; mount them at "/".
  const http::Router& router() const { return mux_; }

  // The last accepted code step of each account, which the API's enrolment shares so that the
  // code it took cannot sign in again.
  auth::StepLedger& codeSteps() { return lastStep_; }
  // The sign-in attempt limit, which the API's checks of a current password share.
  auth::Limiter& signinLimiter() { return limiter_; }

  // The clock of every sign-in step and every rendering (the wall clock when empty). Set
  // before serving, never after.
  base::Clock Now;

  // ---- rendering (render.cpp) ----

  // Completes p from the request and answers the template set `name`: the whole page, or only
  // the regions named by X-Live-Regions when X-Requested-With is "fetch". status is the
  // answer's status (200 for every page but the placeholders).
  void render(http::ResponseWriter& w, const http::Request& r, std::string_view name, page p,
              int status = 200);
  // A live region of a page drawn by a template of its own in the page's set.
  struct regionTemplate {
    std::string_view region;
    std::string_view tmpl;
  };
  // The same answer as render, cheaper for a live-region request whose every asked region is
  // in `drawn` (drawnRegions): only those regions' templates run, each answered as cutting it
  // out of the whole page gives it (a template that writes nothing stands for a region the
  // page does not hold). Any other request is rendered by render.
  void renderRegions(http::ResponseWriter& w, const http::Request& r, std::string_view name, page p,
                     std::span<const regionTemplate> drawn, int status = 200);
  // The regions a script's fetch asks for, names trimmed and empty ones left out, when every one
  // of them is in `drawn`: renderRegions then runs their templates alone, so a handler may
  // leave out of the page's data whatever those templates do not read. nullopt for every other
  // request, which is answered with the whole page or cut from it and needs all of its data.
  static std::optional<std::vector<std::string_view>> drawnRegions(
      const http::Request& r, std::span<const regionTemplate> drawn);
  // Executes the set `name` into out with p completed (no headers, no flash from the query;
  // Self only when p is not Public). False when there is no such set or it failed (logged).
  bool renderInto(platform::tmpl::Sink& out, const http::Request& r, std::string_view name, page p);

  // ---- sign-in (signin.cpp) ----

  void loginPage(http::ResponseWriter& w, http::Request& r);
  void login(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  // Records the sign-in on the account, opens the session, writes the audit event and sends
  // the browser on to next (when safeNext admits it) or "/".
  void signIn(http::ResponseWriter& w, const http::Request& r, const store::User& user,
              std::string_view next, base::Time now);
  // Redeems a one-time sign-in link: spent by its first presentation, good when unexpired and
  // its account exists and is enabled; then the session is opened and the audit event
  // written. Writes no answer itself.
  bool signinAs(http::ResponseWriter& w, const http::Request& r, std::string_view token);
  // Stores a sign-in link for user, made by `by`, good for 10 minutes from now; expired links
  // are pruned first. The token, or the random source's failure.
  base::Result<std::string> addSigninLink(std::int64_t user, std::string_view by, base::Time now);
  // How long a sign-in link stays good.
  static constexpr base::Duration kSigninLinkLife = std::chrono::minutes(10);

  // ---- password reset (reset.cpp) ----

  void forgotPage(http::ResponseWriter& w, http::Request& r);
  void forgot(http::ResponseWriter& w, http::Request& r);
  void resetPage(http::ResponseWriter& w, http::Request& r);
  void reset(http::ResponseWriter& w, http::Request& r);
  // The account of a good reset token: unexpired, its account readable and enabled. consume
  // spends the token whatever the outcome; otherwise only an expired token is dropped.
  std::optional<store::User> takeReset(std::string_view token, bool consume, base::Time now);

  // ---- pages ----

  // GET /sites/{domain}/dns: what the name answered at an instant and every change since.
  void dnsHistory(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // One row per monitor in the given order, read under scope at the console clock's now; a
  // read that fails leaves that part of its row empty.
  std::vector<monitorRow> monitorRows(const store::Scope& scope,
                                      const std::vector<store::Monitor>& monitors);
  // The same rows with their targets alone, and the newest results of the targets whose kind
  // `withLast` names (no check state): enough to name the rows, or to read one kind's answers,
  // for a refresh that shows nothing more of them.
  std::vector<monitorRow> targetRows(const store::Scope& scope,
                                     const std::vector<store::Monitor>& monitors,
                                     std::string_view withLast = {});

  // The rule of exactly this scope kind and id, read under the viewer's scope: a viewer the
  // store answers no rules (any but a global one) sees the inherited state.
  alertingView alertingFor(const store::Scope& scope, std::string_view kind, std::int64_t id,
                           std::string ref);

  // GET /monitors/{id} and GET /sites/{domain}.
  void monitor(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void site(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // The records the row's DNS check last wrote down: none, or one view.
  std::vector<dnsView> dnsAnswer(const monitorRow& row);
  // The DNS answer of the first DNS row that has one.
  std::vector<dnsView> siteAnswer(const std::vector<monitorRow>& rows);
  // The certificate identity of the newest "cert" snapshot of the name; false when unknown.
  std::pair<checks::CertType, bool> certType(std::string_view name);
  // The cards' figures of a site. Without figures, only what the rows' newest results say
  // (no availability, mean or certificate snapshot is read): what the page's head shows.
  siteHealth healthOf(const store::Scope& scope, const store::Site& site,
                      const std::vector<monitorRow>& rows, std::int64_t principal,
                      bool figures = true);

  // GET /settings/server and /settings/mail: the public URL and the relay, file and live
  // settings side by side (settings.cpp).
  void serverPage(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void mailPage(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // GET /settings/groups: the host groups with their members and the machines in none
  // (groups.cpp).
  void hostGroups(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // GET /settings/checks: the check policy, its cost against the budget, the tuning values and
  // the monitors added by hand (policy.cpp).
  void monitors(http::ResponseWriter& w, http::Request& r, const store::User& user);

  // GET /windows, /announce and /account (windows.cpp).
  void windows(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void announcePage(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void account(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // The window with its subject looked up under scope.
  windowView viewWindow(const store::Scope& scope, const store::MaintenanceWindow& w);
  // One page of the open windows the scope sees, newest first, at the cursor: exactly the
  // API's page for it. The pager's cursors are the query's "before" (older) and "after"
  // (the page just newer).
  std::pair<std::vector<windowView>, pager> windowsCovering(const store::Scope& scope, base::Time t,
                                                            const store::WindowCursor& at);
  // The open incidents of a list (API JSON with "target") that a window in force holds for
  // the viewer, marked with "held_by" (windowNameFor), and those the viewer may acknowledge
  // with "ackable" (markAckable); the list comes back.
  nlohmann::json markHeld(const store::Scope& viewer, nlohmann::json incidents);
  // GET /settings/maintenance, /about and /self (datapages.cpp).
  void maintenance(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void about(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void self(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // GET /domains and /customers/{id} (domains.cpp).
  void domains(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void customer(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // ---- the alerting settings pages (channels.cpp) ----

  // GET /channels: the alerting page for a global viewer, "My alerts" for anybody else.
  void channels(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void myAlerts(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // GET /channels/{name}: the form of one channel ("new" for a new one).
  void channelForm(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // What a rule is about, named under scope (the scope kind's word when nothing is found), and
  // the console page where it is set (empty when there is none to link).
  std::string ruleSubject(const store::Scope& scope, const store::AlertRule& rule);
  std::string ruleHref(const store::Scope& scope, const store::AlertRule& rule);
  // The account's own channels and its subscriptions in words, their subjects named under
  // `lookup`.
  std::pair<std::vector<store::Channel>, std::vector<subscriptionRow>> subscriptionRows(
      const store::User& user, const store::Scope& lookup);

  // ---- the access pages (access.cpp) ----

  // GET /access and /access/{tab}: accounts, API tokens or owners.
  void access(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // GET /access/users/{id}, and the same page after POST .../signin with the minted link.
  void userPage(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void renderUser(http::ResponseWriter& w, http::Request& r, const store::User& viewer,
                  const std::string& link);
  // POST /access/users/{id}/signin: mints a sign-in link (the record keeps the plain name).
  void mintSigninLink(http::ResponseWriter& w, http::Request& r, const store::User& viewer);
  // A scope in words: "everything (admin) · read-write", "hosts: web1, #4 · read-only", ...
  std::string scopeWords(const store::Scope& scope);
  // The account of the path's id when the viewer may see it: a global viewer any, others the
  // accounts they made.
  std::optional<store::User> visibleAccount(const http::Request& r, const store::User& viewer);
  // Whether the viewer may mint a sign-in link for the account.
  static bool mayMint(const store::User& viewer, const store::User& account);
  // GET /: the overview, narrowed to one customer by "owner"; with "cursor" and the region
  // "tree" asked for, the rows changed since that cursor as JSON (treeDiff).
  void index(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // The tree's live diff under scope: the site rows changed after cursor, "n" the live sites
  // of the scope, and the figures of the machines with a fresh sample.
  void treeDiff(http::ResponseWriter& w, const http::Request& r, const store::Scope& scope,
                std::int64_t cursor);
  // Machine name → the HTML of its figures, for the scope's live machines with a fresh agent
  // sample; none when the machines cannot be listed.
  std::optional<std::map<std::string, std::string>> vitals(const store::Scope& scope);

  // GET /wall: what is wrong now in the viewer's scope and the latest changes.
  void wall(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // GET /activity: the full-screen tape, for global accounts; others go to the wall.
  void activity(http::ResponseWriter& w, http::Request& r, const store::User& user);

  // GET /hosts/{name}: one machine, its agent's readings, checks, sites, incidents and, for
  // writers, its settings (host.cpp).
  void host(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // The agent's readings of a host for a viewer who may see the machine; none for any other
  // viewer, or when the host has no agent.
  std::optional<agentView> agentViewFor(const store::Scope& scope, std::int64_t host);
  // GET /services: the machines and their services across the fleet (servicespage.cpp).
  void services(http::ResponseWriter& w, http::Request& r, const store::User& user);

  // GET /history, /history/changes, /history/alerts, /settings/audit and /incidents/{id}.
  void incidents(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void changes(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void alertLog(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void audit(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void incident(http::ResponseWriter& w, http::Request& r, const store::User& user);

  // One view per incident, in the order given, every lookup under scope.
  std::vector<incidentView> describe(const store::Scope& scope,
                                     const std::vector<store::Incident>& list);
  // The display name and console path of an event's subject; empty when it does not resolve.
  std::pair<std::string, std::string> eventSubject(const store::Scope& scope, std::string_view kind,
                                                   std::int64_t id);
  // One view per event, each distinct subject looked up once.
  std::vector<eventView> eventViews(const store::Scope& scope,
                                    const std::vector<store::Event>& events);
  // The labels of a status page's lines, and the machines of its group lines.
  pageLabelMap pageLabels(const store::StatusPage& page);
  // The names of what a publication touched, once each, in its order.
  std::vector<std::string> affectedWords(const store::PublishedIncident& p,
                                         const pageLabelMap& labels);
  // The publications as the console lists them, machines always named.
  std::vector<publishedRow> publishedRows(const std::vector<store::PublishedIncident>& list);
  // Measured incident id → publication id over every page; empty when the list fails.
  std::map<std::int64_t, std::int64_t> publishedByIncident();

  // ---- public incident pages and feed (public.cpp) ----

  // The publication as the page shows it, named with the page's labels.
  statusPublicIncident publicIncident(const store::StatusPage& page,
                                      const store::PublishedIncident& p,
                                      const pageLabelMap& labels);
  // The page's open publications and those resolved since `since`, each list in the store's
  // order (open first, then newest opened); a failed list is empty.
  std::pair<std::vector<statusPublicIncident>, std::vector<statusPublicIncident>> pagePublished(
      const store::StatusPage& page, base::Time since);
  // A public JSON answer: cacheable for the page's refresh, readable from any origin.
  void publicJSON(http::ResponseWriter& w, const store::StatusPage& page,
                  const base::JsonObject& value);
  // GET /status/{slug}/incidents/{id} (".json" for the JSON) and /status/{slug}/incidents.json.
  void statusIncident(http::ResponseWriter& w, http::Request& r);
  void statusIncidentsJSON(http::ResponseWriter& w, http::Request& r);
  // A status page answer: 200, HTML, fresh for ttl (whole seconds, truncated), public or, for
  // a signed-in viewer's rendering, private.
  void writeStatus(http::ResponseWriter& w, std::string_view body, base::Duration ttl, bool priv);
  // The same for bytes from the cache, handed to the writer by reference.
  void writeStatus(http::ResponseWriter& w, const sharedBytes& body, base::Duration ttl, bool priv);

  // ---- charts of status page lines (pubcharts.cpp) ----

  // The catalogue keys the machines can offer, in catalogue order; a failed read offers
  // nothing.
  std::vector<std::string> chartsFor(std::span<const std::int64_t> machines, base::Time now);
  // One chart over the machines' last 24 hours, from the cache while fresh (five minutes);
  // empty for an unknown key, no machine or nothing to draw. The drawing starts with
  // chartMark_, which the drawnChart template function checks and strips.
  std::string lineChart(std::string_view key, std::span<const std::int64_t> machines,
                        base::Time now);
  // A drawing with chartMark_ before it; empty stays empty.
  std::string markChart(const std::string& svg) const;

  // ---- public status pages: content, cache and serving (content.cpp, statuspage.cpp) ----

  // The page as it reads at now; admin adds the console links of a signed-in rendering.
  // Never fails: what cannot be read is left out.
  statusContent statusData(const store::StatusPage& page, base::Time now, bool admin);
  // The same over the given host services instead of the engine's.
  statusContent statusData(const store::StatusPage& page, base::Time now, bool admin,
                           std::map<std::int64_t, std::vector<engine::HostService>> services);
  // The ping targets of the machine's enabled monitors, and the availability targets of a
  // site's enabled monitors, in the store's order.
  std::vector<std::int64_t> hostTargets(std::int64_t machine);
  std::vector<std::int64_t> siteTargets(std::int64_t site);
  // The keeper: waits for the engine, renders every page once, then runs an upkeep pass every
  // second until ctx ends.
  void KeepStatusPages(const base::Context& ctx);
  // One upkeep pass: drops pages nobody asked for in 15 minutes and renders again, in slug
  // order, those that go stale within two seconds.
  void keepStatusPages();
  // Renders the page for strangers and stores it; nothing when the engine is not ready or the
  // rendering failed.
  std::optional<cachedStatus> renderStatus(const store::StatusPage& page, base::Time now,
                                           base::Time asked);
  // GET /status/{slug} (and /status/{slug}.json, the same HTML).
  void statusPage(http::ResponseWriter& w, http::Request& r);
  // The scheme and host public pages are reached under: the configured public address, else
  // the request's.
  std::string publicBase(const http::Request& r) const;

  // ---- status page and publication administration (statusadmin.cpp) ----

  // GET /settings/status and /settings/status/{slug} ("new": an empty editor).
  void statusPages(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void statusPageEdit(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // The editor's data (no "base"): the layout with names for ids (lines that no longer resolve
  // left out), the names to pick from, and the services and charts each machine and group
  // offers among the planned host services. page is null for a new page.
  // The engine's host-level services a reader may see: the operators' checks of every machine
  // it sees, and a customer's own checks only on that customer's side (a neighbour on the same
  // machine reads none of them).
  std::map<std::int64_t, std::vector<engine::HostService>> hostServices(const store::Scope& scope);
  nlohmann::json statusEditorData(
      const store::StatusPage* page, const store::Scope& scope, base::Time now,
      const std::map<std::int64_t, std::vector<engine::HostService>>& planned);
  // GET /history/published, /history/published/new (from, page) and /history/published/{id}.
  void publishedList(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void publishedNew(http::ResponseWriter& w, http::Request& r, const store::User& user);
  void publishedEdit(http::ResponseWriter& w, http::Request& r, const store::User& user);
  // The choice lists of the publication forms, read with the global scope; empty on failure.
  nlohmann::json pickers();
  // The publish form's values for a measured incident read with scope (from 0: the defaults);
  // nothing when the incident cannot be read; when it is published already, *published is
  // set to that publication's id.
  std::optional<prefill> prefillFrom(std::int64_t from, const store::Scope& scope,
                                     std::int64_t* published);

  // Rendered status pages and drawn charts.
  statusCache status;

  // ---- the header pill (routes.cpp) ----
  badge selfTrouble();

  engine::Engine& eng() const { return eng_; }
  store::Store& st() const { return st_; }
  base::Logger& log() const { return log_; }
  base::Time now() const { return base::now(Now); }

 private:
  friend base::Result<std::unique_ptr<UI>> New(engine::Engine&, auth::Sessions&, base::Logger&,
                                               std::string, const platform::embedded::Tree&);
  friend class UITestPeer;

  base::Result<void> parse();
  platform::tmpl::FuncMap funcs() const;
  void routes();
  // Registers a route whose every answer carries the page policy.
  void handle(std::string_view pattern, http::Handler h);
  void guarded(std::string_view pattern, Guard g, GuardedHandler h);
  // An old address: 302 to `to`, followed by the raw query when keep_query.
  void redirectRoute(std::string_view pattern, std::string to, bool keep_query);
  // Whether a POST comes from another site's page (login forgery included).
  bool crossSite(const http::Request& r) const;
  void serveStatic(http::ResponseWriter& w, http::Request& r) const;
  // A static file as it is answered: its bytes, made once and shared with every answer that
  // sends them whole, and its content type.
  struct staticFile {
    std::shared_ptr<const std::string> bytes;
    std::string_view type;
  };
  // The files of tree's "static/" by their name below it.
  static std::map<std::string, staticFile, std::less<>> staticFiles(
      const platform::embedded::Tree& tree);
  // Fills the rendering fields; `flash` and `self` say whether the query's flash and the pill
  // are read.
  void complete(page& p, const http::Request& r, bool flash, bool self);
  bool execute(platform::tmpl::Sink& out, std::string_view name, page p);
  // A pending second step for user, stored under a new token.
  base::Result<std::string> addPending(const store::User& user, base::Time now);
  void loginStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                 base::Time now);
  void codeStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                base::Time now);
  void loginForm(http::ResponseWriter& w, const http::Request& r, std::string flash,
                 nlohmann::json data);
  // The sign-in page as GET "/login" shows it to a visitor without a session: the page of its
  // shape (whether any account exists, whether the engine is blind, which of the visitor's
  // texts are empty) rendered once, with the visitor's texts written into it.
  void signinPage(http::ResponseWriter& w, const http::Request& r, const std::string& next,
                  bool nousers);
  // The prepared page of a shape, made on first use; null when the templates use a visitor's
  // text in a way a prepared page cannot keep (the page is then rendered whole).
  std::shared_ptr<const platform::tmpl::Prepared> signinShape(unsigned shape);
  // Whether any account exists, as the sign-in page tells it; a failed read says none.
  bool anyUser();

  // ---- the services page's lines (servicespage.cpp) ----
  // A table's service lines as the "svc-row" template draws them, the rows' texts moved out:
  // the template is prepared once per shape (which of a line's values are set) and each line
  // fills its shape, so a fleet's thousands of lines cost a fill each rather than a run of
  // the template over a JSON value.
  std::string svcLines(std::vector<svcRow>& rows, svcWords& words);
  // The prepared line of a shape, made on first use; null when it cannot be prepared (the
  // lines of that shape are then rendered whole).
  std::shared_ptr<const platform::tmpl::Prepared> svcShape(unsigned shape);
  // Whether a reset link can be mailed: a relay, a sender and a public URL are configured.
  bool resetMailReady() const;
  void forgotForm(http::ResponseWriter& w, const http::Request& r, std::string flash,
                  nlohmann::json data);
  void resetForm(http::ResponseWriter& w, const http::Request& r, std::string flash,
                 nlohmann::json data);
  // Stores a reset token for u, mails the link and writes the audit event; does nothing when
  // u was sent a link within kResetEvery (one mail and one event per burst of requests).
  void requestReset(const http::Request& r, const store::User& u, base::Time now);
  // Hands the mail to a mail task, or drops it with a warning when kMailTasks are in flight
  // (false).
  bool sendResetMail(const store::User& u, std::string body);

  engine::Engine& eng_;
  store::Store& st_;
  auth::Sessions& sessions_;
  auth::Limiter limiter_;
  base::Logger& log_;
  const std::string version_;
  const platform::embedded::Tree& tree_;
  std::map<std::string, platform::tmpl::Set, std::less<>> tmpl_;
  http::Router mux_;
  std::string assetHash_;
  const std::map<std::string, staticFile, std::less<>> static_;
  // Random per UI, never shown: the mark that lets drawnChart tell a drawing of lineChart's
  // from any other text of the page data, which it drops. Empty until New sets it.
  std::string chartMark_;
  // The public URL's host[:port], which a cross-site check admits beside the request's Host.
  std::string publicHost_;

  // Checks sign-in passwords on threads of its own, while the requests wait deferred (made by
  // New).
  std::unique_ptr<auth::Signins> signins_;

  // The last accepted code step of each account (refuses a replayed code).
  auth::StepLedger lastStep_;

  std::mutex pmu_;
  // Guarded by pmu_:
  std::map<std::string, pendingTOTP, std::less<>> pending_;
  std::unique_ptr<std::map<std::string, signinLink, std::less<>>> signin_;
  std::unique_ptr<std::map<std::string, signinLink, std::less<>>> resets_;
  // When each account was last sent a reset link; a request within kResetEvery of it sends
  // and writes nothing. Entries older than that are dropped as others are added.
  std::map<std::int64_t, base::Time> resetSent_;

  // Reset mails in flight: at most kMailTasks, each on a task of mailPool_ under mailCtx_,
  // which the destructor cancels.
  static constexpr int kMailTasks = 4;
  std::counting_semaphore<kMailTasks> mailSlots_{kMailTasks};
  base::Context mailCtx_ = base::Context::background().with_cancel();
  base::WorkerPool mailPool_{
      {.threads = kMailTasks, .queue = kMailTasks, .idle = std::chrono::seconds(10)}};

  // The marks of the sign-in page's open texts, random per UI (set by New).
  std::vector<std::string> signinMarks_;
  std::mutex signinMu_;
  // Guarded by signinMu_: the prepared sign-in pages by shape.
  std::map<unsigned, std::shared_ptr<const platform::tmpl::Prepared>> signinPages_;
  // The marks of a service line's open texts, random per UI (set by New).
  std::vector<std::string> svcMarks_;
  std::mutex svcMu_;
  // Guarded by svcMu_: the prepared service lines by shape (at most one per subset of the
  // line's texts).
  std::map<unsigned, std::shared_ptr<const platform::tmpl::Prepared>> svcShapes_;
  // Set once an account was seen: accounts are never deleted, so it never goes back.
  std::atomic<bool> usersSeen_{false};

  std::mutex selfMu_;
  // Guarded by selfMu_:
  base::Time selfAt_{};
  badge selfBadge_;
};

// Builds the console over the engine (its store and key), the session manager and the logger:
// the asset version of tree's "static/", the template sets of its "templates/" (a read or
// parse failure is returned, naming file and line), the dummy password hash and every route.
// version is the text pages show (the version, "+", the commit).
base::Result<std::unique_ptr<UI>> New(engine::Engine& eng, auth::Sessions& sessions,
                                      base::Logger& log, std::string version,
                                      const platform::embedded::Tree& tree);

// ---- plain helpers (format, funcs, dnshistory, render, routes, signin) ----

// The colour class of a status word: ok, down, warn, ext, maint, ack, mute or unknown.
std::string statusClass(std::string_view word);
// The colour class of a problem tag: down, warn or note.
std::string problemClass(std::string_view tag);
// A relative time: "–" for the zero time, else "12s", "5m", "3h 07m" or "4d" before now.
std::string ago(base::Time t, base::Time now);
// A duration in milliseconds: "–" for zero, "1.23 ms", "12.3 ms", "250 ms".
std::string msText(base::Duration d);
// The tooltip of a problem tag: label — meaning, what to do, whose it is; the tag itself
// when the catalogue lacks it.
std::string problemHelp(std::string_view tag);
// Who fixes a problem, as a sentence; "" for an unknown value.
std::string whoseText(std::string_view whose);

// A value in its default text form: text unchanged, true or false, numbers in their shortest
// form (443, not 443.000000), a list as "[a b]", null as "", an object as JSON.
std::string defaultText(const nlohmann::json& v);
// A byte count, 1024-based: "%.1f TB", "GB", "MB", "kB" from each power on, else "%d B"
// (negative counts included).
std::string humanBytes(std::int64_t n);
// The unit a number of seconds is shown in: 86400, 3600 or 60, the first the value reaches and
// divides evenly, else 1.
std::int64_t durUnit(std::int64_t seconds);
// An alert rule's importance levels in one line: for each of the kinds all, core, host and
// site that the map holds, its word ("everything", "core infrastructure", "services", "sites"),
// a blank and the level (2 "++", 1 "+", 0 "normal", -1 and -2 as one or two U+2212 minus
// signs, others signed "+3", "-5"), joined " · "; other keys are ignored, an empty map is "".
std::string importanceWord(const std::map<std::string, int, std::less<>>& levels);
// Name-server sets as the policy page's editor reads them: per set its name, ": ", its servers
// joined ", " and a line feed; no sets give "".
std::string nsText(const std::vector<config::NSSet>& sets);
// The order of a service mark by its lower-cased name: ping 0, web 1, databases 2, resolver or
// dns 3, panel 4, smtp 5, imap 6, pop 7, anything else 8.
int svcRank(std::string_view name);
// The public words of a publication's impact and status.
std::string impactWord(std::string_view impact);
std::string incidentStatusWord(std::string_view status);
// Trusted HTML: the text trimmed, split at blank lines, each paragraph escaped, its single
// line breaks as <br>, wrapped in <p>; "" for a blank text.
std::string paragraphs(std::string_view text);
// A time in the process's zone: "YYYY-MM-DDTHH:MM" ("" for the zero time), and
// "YYYY-MM-DD HH:MM:SS" ("–" for the zero time).
std::string localText(base::Time t);
std::string whenText(base::Time t);

// The regions asked for, cut from a rendered page, each followed by a line feed.
std::string cutRegions(std::string_view page, std::span<const std::string> names);
// Whether the request is a script's fetch naming live regions, answered with those regions
// alone; any other request gets the whole page.
bool regionsAsked(const http::Request& r);
// Whether a handler should compute the region: a request that is not a script's fetch, one
// with no (or an empty) X-Live-Regions header, or one whose comma-separated items, trimmed,
// hold name (case-sensitive).
bool wantsRegion(const http::Request& r, std::string_view name);

// The Content-Security-Policy of every console and status page answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'";
// Sets it on an answer's headers.
void securePage(http::Headers& h);
// The headers of a rendered page (of a script's fetch when fetch), the page completed.
void pageHeaders(http::Headers& h, bool fetch, const page& p);

// The numeric path wildcard "id": ASCII digits only, else 0.
std::int64_t pathID(const http::Request& r);
// The rules of a console page's query parameters (query_params.cpp), by its route pattern;
// UI::handle answers 400 with the refusal before the page's handler runs.
std::span<const http::QueryRule> pageQueryRules(std::string_view pattern);
// Whether the DNS history's "at" reads: unix seconds, or a local date with an optional time.
bool dnsInstantReads(std::string_view text);
// The first value of a query parameter scanned as "%d" would: leading blanks, a sign, the
// longest digit run; 0 when nothing reads or it overflows.
std::int64_t queryInt64(const http::Request& r, std::string_view key);
// The asset version: the first 12 hex digits of one SHA-256 over each file's path and content
// under tree's "static/", in walk order.
std::string hashStatic(const platform::embedded::Tree& tree);

// The lower-cased host[:port] of an absolute URL ("https://a.test:8443/x" gives
// "a.test:8443"); "" when it has none.
std::string urlAuthority(std::string_view url);

// Every byte but A-Z a-z 0-9 - . _ ~ written %XX: a text as one path segment or query value.
std::string pathSegment(std::string_view s);
using auth::limiterKey;

// 18 random bytes in unpadded URL-safe base64 (24 characters).
base::Result<std::string> randomToken();
// The refusals of the sign-in and reset forms, with the real wait: the address's limit, and
// the hashing busy with others.
std::string tooMany(base::Duration wait);
std::string busyHashing(base::Duration wait);
// n marks for the open texts of a prepared template: random letters and digits, each unlike
// the others.
base::Result<std::vector<std::string>> templateMarks(std::size_t n);
// The marks of the sign-in page's open texts (UI::signinPage).
base::Result<std::vector<std::string>> signinMarks();
// The marks of a service line's open texts (UI::svcLines).
base::Result<std::vector<std::string>> svcMarks();
// next when it is a path on this site (begins with "/", not "//" or "/\", no "\" and no
// control character), else "/".
std::string safeNext(std::string_view next);

}  // namespace kestrane::ui
