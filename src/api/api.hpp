// The JSON API under "/api/v1/": the server, its route table and the frame every route runs in.
//
// One Server is built at start-up (New) over the engine and shared by every request. Each of
// its 119 routes passes through the same frame: the request is authenticated (a bearer token
// first, then the console's session cookie) and turned into an Actor; a route flagged as a
// write refuses an actor without the write right (403 "read-only scope") before its handler
// runs; the handler then reads and writes the store under the actor's scope and answers JSON.
// Failures reach `fail`, which answers by the error's kind: not found 404, conflict 409,
// read-only or forbidden 403, invalid 400, anything else 500 with the log record "api".
//
// After New, the start-up sets Version and Session, then mounts Handler() for "/api/v1/".
// Nothing in the server changes after that: requests may run on many threads at once, and
// Now and Session must be safe to call from all of them. The frame holds no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/bus.hpp"
#include "platform/http/query_rules.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"
#include "store/access/trees.hpp"
#include "store/access/users.hpp"
#include "store/frame/scope.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {
class Engine;
}
namespace kestrane::scheduler {
struct Stats;
}
namespace kestrane::auth {
class StepLedger;
class Limiter;
}  // namespace kestrane::auth
namespace kestrane::store {
class Store;
struct Customer;
struct Monitor;
struct PublishedIncident;
struct Site;
struct Target;
}  // namespace kestrane::store

namespace kestrane::api {

namespace http = platform::http;
using JSON = nlohmann::ordered_json;

// Who makes a request.
// The secret of a request's "Authorization: Bearer …" header (empty when only the word is
// there); none when the request presents no bearer token.
std::optional<std::string_view> bearerOf(const http::Request& r);

struct Actor {
  // The token's label ("token " and its shown prefix when unlabelled) or the account's login.
  std::string Name;
  // The token's or the account's scope, unchanged; every store call gets it.
  store::Scope Scope;
  // The account id of a console session; 0 for a token.
  std::int64_t User = 0;
  // The token's id for a token; 0 for a console session.
  std::int64_t Token = 0;
};

// One row of the route table.
struct route {
  std::string method;   // "GET", "POST", "PUT" or "DELETE"
  std::string path;     // below "/api/v1", wildcards in braces: "/hosts/{name}"
  std::string summary;  // one line for the self-description
  std::string tag;      // the description's group
  bool write = false;   // refused to an actor without the write right
};

// One key a JSON body may carry, with the JSON type its value must have (null is always
// accepted and reads as absent).
struct Field {
  enum class Type { string, integer, number, boolean, object, array, any };
  std::string_view key;
  Type type = Type::any;
};

// What a live update's data says about who may see it, and what one event stream's actor may
// see (computed once when the stream opens): the bus queues an update only for the streams
// that may see it.
using engine::factsOf;
using engine::UpdateFacts;
using engine::Visibility;

struct Inventory;
struct ImportReport;

// The body of the routes that publish and rewrite a publication (published.cpp).
struct publishedBody;
// A chart window (chart.hpp).
struct chartWindow;

struct streamHub;
std::shared_ptr<streamHub> newStreamHub();
// The open event streams of each account (stream.cpp).
struct streamCounts;
std::shared_ptr<streamCounts> newStreamCounts();

class Server {
 public:
  using Handler = std::function<void(http::ResponseWriter&, http::Request&, const Actor&)>;
  // The console's session lookup: the signed-in account of a request, if any.
  using SessionFn = std::function<std::optional<store::User>(const http::Request&)>;

  // Use New; the engine and the logger must outlive the server.
  Server(engine::Engine& eng, base::Logger& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The clock every handler takes the current time from (the wall clock when empty).
  base::Clock Now;
  // The build's version text, answered by GET /version.
  std::string Version;
  // Set by the start-up; without it only bearer tokens are accepted.
  SessionFn Session;
  // The console's last accepted code step of each account, where a confirmed enrolment records
  // its code; set by the start-up (nothing is recorded without it). Must outlive the server's
  // requests.
  auth::StepLedger* Steps = nullptr;
  // The console's sign-in attempt limit, which the checks of an account's current password or
  // code count toward; set by the start-up (nothing is counted without it). Must outlive the
  // server's requests.
  auth::Limiter* Attempts = nullptr;
  // The pause between the event stream's keep-alive comments.
  base::Duration StreamKeepAlive = std::chrono::seconds(25);
  // How long a block of the event stream may wait for the client to take it before the client
  // is dropped.
  base::Duration StreamWriteLimit = std::chrono::seconds(10);
  // The most event streams one account (a token, or a console account) holds open at once;
  // one more is refused with 429, so that no account takes the connections others need.
  int StreamsPerAccount = kStreamsPerAccount;
  static constexpr int kStreamsPerAccount = 16;
  // The same over all the accounts and tokens of one customer tree, and over one owner's
  // (a customer tree's, or a limited account's of no customer) streams behind one client
  // address; global operators are not counted in either.
  int StreamsPerTree = store::kMaxTreeStreams;
  int StreamsPerAddress = store::kMaxAddressStreams;

  // The router holding every route (copies share them); mount it for "/api/v1/".
  const http::Router& router() const { return mux_; }
  http::Handler handler() const { return mux_.handler(); }
  // Every route in registration order.
  const std::vector<route>& routes() const { return routes_; }

  // ---- the frame, used by every handler ----

  // Registers one route: "METHOD /api/v1<path>" on the router, wrapped in the frame.
  void handle(std::string_view method, std::string_view path, std::string_view tag,
              std::string_view summary, bool write, Handler h);
  // The actor of a request; nullopt when the request has been answered (401 or 403).
  std::optional<Actor> authenticate(http::ResponseWriter& w, const http::Request& r) const;
  // Answers status with the value as JSON.
  void json(http::ResponseWriter& w, int status, const JSON& value) const;
  // Answers {"error": message, "status": status}.
  void error(http::ResponseWriter& w, int status, std::string_view message) const;
  // Answers an error with the status its kind calls for.
  void fail(http::ResponseWriter& w, const base::Error& err) const;
  // Records one audit event; a refusal is logged ("audit") and never fails the request.
  void audit(const Actor& a, std::string_view action, std::string_view subject_kind,
             std::int64_t subject_id, const nlohmann::json& details) const;
  base::Time now() const { return base::now(Now); }

  engine::Engine& eng() const { return eng_; }
  store::Store& st() const { return st_; }
  base::Logger& log() const { return log_; }

  // ---- the handlers of this file's routes ----
  void status(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void openapi(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void version(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // The answer of a route whose handler is not built yet: 501 "not implemented yet".
  void notYet(http::ResponseWriter& w, http::Request& r, const Actor& a);

  // ---- public status pages and their publications: administrators only ----
  // (status_pages.cpp) The store refuses a scope that is not global.
  void statusPages(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putStatusPage(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteStatusPage(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (published.cpp) Reads answer a non-global actor "the published incidents are the
  // admin's", writes "forbidden", both before anything is looked up.
  void published(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void publishIncident(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void publishedOne(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void editPublished(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deletePublished(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void addIncidentUpdate(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void editIncidentUpdate(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteIncidentUpdate(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // Applies a publication body to p: the page by slug, the describing texts, the affected list
  // rebuilt whole when the body names any of it (names found within the actor's scope), the
  // opening. The first failure ends it, with p partly changed.
  base::Result<void> overlayPublished(const Actor& a, const publishedBody& body,
                                      store::PublishedIncident& p, base::Time now) const;
  // {"incident", "url", "public_url" (only for a publication on one page that exists)}.
  JSON describePublished(const store::PublishedIncident& p) const;

  // ---- the fleet: hosts, sites, monitors and the targets they resolve to ----
  // (hosts.cpp, sites.cpp, monitors.cpp, targets_resolve.cpp). Every change kicks the
  // engine's reload where the plan of checks may change, and is audited before the reply.
  void hosts(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void host(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putHost(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteHost(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // A host pack applied to a host, and the packs this server ships (any actor may list them).
  void applyPack(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void packs(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (agents.cpp) The enrolled agents and join tokens: administrators only, as the store says.
  void agents(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void createJoinToken(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void accounts(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void placements(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void problems(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void sites(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void site(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putSite(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteSite(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void restoreSite(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void presetSite(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putCheckURL(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void checkSiteNow(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // The two directions of one route pair: every live monitor of the site, one at a time.
  void pauseSite(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void resumeSite(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void monitors(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void createMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void monitor(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void updateMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void checkNow(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void pauseMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void resumeMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (groups.cpp) Host groups and membership: the store reserves changes to global writers.
  void groups(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putGroup(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteGroup(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putHostGroup(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (connectors.cpp) Panel connectors, global scopes only; the panel's key is sealed before it
  // is stored and never answered.
  void connectors(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putConnector(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteConnector(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void syncConnector(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (networks.cpp) Edge networks: any writing actor may refresh one; the name only picks it.
  void networks(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void refreshNetworks(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (inventory.cpp) The inventory document: what the scope sees as YAML, and its import.
  void exportYAML(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void importYAML(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // The document the scope sees: live hosts, sites and monitors, without the monitors that
  // presets derive; a channel or target that cannot be read only thins it.
  base::Result<Inventory> inventory(const store::Scope& scope) const;
  // Applies a document under the actor's scope: hosts, then sites (parentless first), then
  // monitors; every entry that cannot be applied is a problem line, never a failure.
  ImportReport apply(const http::Request& r, const Actor& a, const Inventory& inv);

  // Monitors as views: each with its target's check row under "check" and the newest result
  // per family and pair under "last"; a key is left out when its read fails. Never fails.
  JSON withChecks(const store::Scope& scope, const std::vector<store::Monitor>& monitors) const;
  // Enables or disables every live monitor of the site the scope sees, one write each; the
  // first failure stops the walk and the monitors already changed stay changed.
  base::Result<void> setSiteMonitors(const store::Scope& scope, std::int64_t site,
                                     bool enabled) const;
  // The nearest live site whose domain is a dotted suffix of the given one (never its last
  // label alone).
  std::optional<store::Site> parentOf(const store::Scope& scope, std::string_view domain) const;
  // The warning for a monitor run much faster than its kind's configured cadence; "" when
  // there is nothing to say (interval 0 means the default).
  std::string intervalWarning(std::string_view kind, int interval) const;
  // A customer's check (owner not 0) of t that the address guard would refuse at every run is
  // refused now: bad("<field>: address … refused: …"), the guard's own words after the field.
  base::Result<void> guardAllows(const store::Target& t, std::int64_t owner,
                                 std::string_view field) const;
  // The target as the scope may read it: whole on its check owner's side, without the values
  // of its secrets anywhere else (and when the side cannot be read).
  store::Target shownTarget(const store::Scope& scope, store::Target t);

  // ---- what the engine found: results, incidents, events and the live stream ----
  // (results.cpp)
  void target(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void results(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void lastResults(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void availability(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (incidents.cpp)
  void incidents(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void incident(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void ack(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void evidence(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void events(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // An incident with "subject" (the site's domain, the host's name, else the target key),
  // "kind", "site" and "host" as the actor's scope lets them be read; look-ups never fail it.
  JSON describeIncident(const store::Scope& scope, const store::Incident& inc) const;
  // The target ids of a site's monitors (archived too), in monitor order.
  base::Result<std::vector<std::int64_t>> siteTargets(const store::Scope& scope,
                                                      std::string_view domain) const;
  // The target ids of a host's own monitors, then of its current sites' monitors.
  base::Result<std::vector<std::int64_t>> hostTargets(const store::Scope& scope,
                                                      std::string_view name) const;
  // (target_series.cpp) One check bucketed for a chart, with its values and, on request,
  // the typical response of the other sites on its machine.
  void targetSeries(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (machine_charts.cpp) A machine's samples with the opt-in blocks of its page; its
  // per-account series alone; a site's own account; the day's traffic and the fleet's counts.
  void hostMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void hostUserMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void siteMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void stats(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // Puts "services" (the host's checked services with their incident spans); false when the
  // request ended while reading, so nothing is to be written.
  bool servicesBlock(const http::Request& r, const Actor& a, std::int64_t host,
                     const chartWindow& win, JSON& out) const;
  // (self.cpp) What the service costs itself: administrators only.
  void self(http::ResponseWriter& w, http::Request& r, const Actor& a);

  // ---- what every chart route shares (chart.cpp, chart.hpp) ----
  // The request's chart window at the server's now.
  chartWindow window(const http::Request& r) const;
  // Puts "since" and "until", written with the server's local offset.
  void putWindow(JSON& out, const chartWindow& w) const;
  // Puts "silences": the host's holes in reporting over [from, to) longer than 1.5 buckets
  // (the bucket bounded as boundBucket does). A failed read leaves the key out, with a
  // warning unless the request's context has ended.
  void silences(const http::Request& r, JSON& out, std::int64_t host, base::Time from,
                base::Time to, std::int64_t bucket) const;

  // (stream.cpp) The server-sent event stream: no thread per stream, see stream.cpp.
  void stream(http::ResponseWriter& w, http::Request& r, const Actor& a);
  Visibility visibility(const store::Scope& scope) const;
  // Asks the request's credentials again, as authenticate did: the scope they give now, none
  // once they no longer hold. Safe to keep past the request.
  std::function<std::optional<store::Scope>()> askAgain(const http::Request& r) const;

  // ---- administration: customers, API tokens, accounts and one's own account ----
  // (customers.cpp, tokens.cpp, users.cpp, account.cpp). No secret reaches a reply, the audit
  // trail or the log, except a new token's secret in its 201 and a new second-factor secret
  // in the enrolment's answer.
  void customers(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void customer(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void createCustomer(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void updateCustomer(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteCustomer(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void addIdentity(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void removeIdentity(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void tokens(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void createToken(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void revokeToken(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void users(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void createUser(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void updateUser(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void account(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void updateAccount(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void accountPrefs(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void accountTOTPBegin(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void accountTOTPConfirm(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void accountTOTPDisable(http::ResponseWriter& w, http::Request& r, const Actor& a);

  // A customer the scope sees with its identities, sites, hosting accounts (of every host,
  // read with the global scope) and live children; a list whose read fails is left empty.
  JSON customerTree(const store::Scope& scope, const store::Customer& c) const;
  // The scope a request body names: kind ("global" when empty), the write flag, and refs
  // looked up by name (hosts, sites) or id (customers) within the actor's own scope, so an
  // actor can only name what it sees; the first unseen one is the store's not-found error.
  base::Result<store::Scope> scopeOf(const Actor& a, std::string_view kind,
                                     const std::vector<std::string>& hosts,
                                     const std::vector<std::int64_t>& customers,
                                     const std::vector<std::string>& sites, bool write) const;

  // ---- storage maintenance: global actors only ----
  // (maintenance.cpp)
  void storage(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void flush(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void dropMonth(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void dropOlder(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void compactMetrics(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void compactDNSResults(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void eventKinds(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void dropEvents(http::ResponseWriter& w, http::Request& r, const Actor& a);

  // ---- alerting administration: channels, maintenance windows and the schedule,
  // subscriptions and alert rules ----
  // (channels.cpp) No channel route carries the write flag: a person with a limited scope
  // manages the channels of their own account, everybody else goes by the store's scope rules.
  void channels(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putChannel(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteChannel(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void testChannel(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (windows.cpp)
  void windows(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void declareWindow(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void closeWindow(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void updateWindow(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void schedule(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (subscriptions.cpp) Always for the requesting account; a token has none.
  void subscriptions(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void addSubscription(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteSubscription(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (alerting.cpp) Alert rules: administrators only.
  void alerting(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putAlertRule(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void deleteAlertRule(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (announce.cpp) Announcements: administrators only; anybody else gets the router's
  // plain-text 404, as for a path that does not exist.
  void announceRecipients(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void announce(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void announceRuns(http::ResponseWriter& w, http::Request& r, const Actor& a);
  // (settings.cpp) Run-time settings and the test mail: administrators only (403 "settings are
  // the admin's"). The mail password is stored, shown and audited only sealed.
  void settings(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void putSettings(http::ResponseWriter& w, http::Request& r, const Actor& a);
  void mailTest(http::ResponseWriter& w, http::Request& r, const Actor& a);

 private:
  friend std::unique_ptr<Server> New(engine::Engine& eng, base::Logger* log);
  // Adds the 119 routes in their fixed order.
  void registerRoutes();

  engine::Engine& eng_;
  store::Store& st_;
  base::Logger& log_;
  http::Router mux_;
  std::vector<route> routes_;
  // Logins whose account is being made (its password hash under way), lower-cased: a second
  // creation of the same login is refused at once instead of paying for a hash the store then
  // refuses (users.cpp).
  std::mutex loginsMu_;
  std::set<std::string, std::less<>> loginsMaking_;  // guarded by loginsMu_
  friend class loginHold;
  // Hands the live updates of every open event stream to the server's I/O threads.
  std::shared_ptr<streamHub> hub_ = newStreamHub();
  std::shared_ptr<streamCounts> streams_ = newStreamCounts();
};

// The server over the engine (and its store), with every route registered; a null logger
// means the process's default logger.
std::unique_ptr<Server> New(engine::Engine& eng, base::Logger* log);

// ---- request readers, shared by every handler ----

// A validation failure answered 400 with exactly this message.
base::Error bad(std::string msg);
// A name a person chooses, checked where it is made or changed (never where a stored one is
// read, listed or removed): bad("<field>: must …") when base::name_problem finds fault, a
// name that is a segment of the record's address (path_segment) held to that too.
base::Result<void> checkName(std::string_view field, std::string_view name, bool path_segment);
// The id of a stored record whose name no path segment can carry ("/" in it, stored before
// names were checked), as the record's routes accept it in place of the name: "#<id>"
// ("%23<id>" in the address). Nothing for any other segment. Whoever looks a name up takes
// the id only when no record has that very name and the record's own name is such a one.
std::optional<std::int64_t> unreachableNameID(std::string_view segment);
// Whether a stored name is one the "#<id>" form stands for.
bool unreachableName(std::string_view name);

// The request body as one JSON value, through a 4 MiB limit; when fields are given the value
// must be an object whose keys are all among them, each of its declared type. What follows
// the first value is not read. Every failure is bad("body: <reason>").
base::Result<nlohmann::json> decode(const http::Request& r, std::span<const Field> fields);
inline constexpr std::size_t kBodyLimit = 4u << 20;

// The first value of a query parameter as a signed decimal integer: 0 when absent or not a
// number, the nearest limit when out of range.
std::int64_t queryInt64(const http::Request& r, std::string_view name);
// A list's page size read from "limit": the list's default when absent or not positive, and
// never more than the list's maximum, so that no caller can make one request read and hold
// more than that many records. A page cut to the maximum says so in its answer (notePage).
struct PageLimit {
  int size = 0;         // the page size in force
  bool capped = false;  // the caller asked for more than the maximum
};
PageLimit pageLimit(const http::Request& r, int fallback, int maximum);
// Adds "limit": the maximum in force to an answer whose asked size was cut to it.
void notePage(JSON& out, const PageLimit& page);
// The largest pages of the lists that take "limit" (the API's description states them).
inline constexpr int kMaxResultsPage = 5000;
inline constexpr int kMaxHistoryPage = 1000;  // incidents, events and publications
inline constexpr int kMaxAdminPage = 1000;    // maintenance windows and channels

// The rules of a route's query parameters (query_params.cpp), which the frame checks before
// the route's handler runs; none for a route whose parameters are all names or times.
std::span<const http::QueryRule> queryRules(std::string_view method, std::string_view path);

// Whether the first value, lower-cased, is "1", "true" or "yes".
bool queryBool(const http::Request& r, std::string_view name);
// A time parameter: RFC 3339, a date (midnight UTC), a unix time (milliseconds above 10^12,
// else seconds) or "-" and a duration before now; the zero time when absent or blank; else
// bad("<name>: <quoted value> is not a time (…)").
base::Result<base::Time> queryTime(const http::Request& r, std::string_view name, base::Time now);
// Several time parameters, each read as queryTime into its place; the first failure is the
// answer and the places after it are left as they were.
base::Result<void> queryTimes(const http::Request& r, base::Time now,
                              std::initializer_list<std::pair<std::string_view, base::Time*>> into);
// The chart window's "since": a positive span ("6h", "-90m", "7d"); nullopt when absent or
// anything else.
std::optional<base::Duration> sinceParam(const http::Request& r);
// The same span read from its text.
std::optional<base::Duration> sinceSpan(std::string_view text);
// The named path value as a decimal number of ASCII digits; 0 when it is empty, holds any
// other character or does not fit.
std::int64_t pathInt64(const http::Request& r, std::string_view name);
// The "{id}" path value as a decimal id; 0 (no record) when it is not all ASCII digits.
std::int64_t queryID(const http::Request& r);

// A monitor's declared check turned into its target: the kind's parameter record decoded
// strictly from params (null when the declaration has none) and validated, keyed by the
// checks' own canonical form so that equal declarations share one target. Every failure is a
// bad() message.
base::Result<store::Target> resolveTarget(std::string_view kind, const nlohmann::json* params);

// The scheduler's counters under their record's field names, spans in nanoseconds.
JSON schedulerJSON(const scheduler::Stats& s);

// The JSON text of a reply: compact, "<", ">" and "&" as they are, invalid UTF-8 replaced,
// ending with a line feed.
std::string encode(const JSON& v);

// The first `limit` bytes a gzip stream holds: empty when the blob is no gzip stream, what
// came before the break when it breaks off. Never inflates past the limit.
std::string gunzipPrefix(std::string_view blob, std::size_t limit);

}  // namespace kestrane::api
