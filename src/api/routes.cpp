// The route table: every route of the API in its fixed order. A route whose handler is not
// built yet answers 501 until its handler replaces notYet here; the table, and so the
// self-description, is complete from the start.
#include "api/api.hpp"

namespace kestrane::api {

namespace {

using Method = void (Server::*)(http::ResponseWriter&, http::Request&, const Actor&);

// One table entry, filled by position from the braces in kRows, so the order of the fields here is
// the order of the values in every row. Method, path and tag are all plain C strings in a row, and
// swapping two of them still compiles and registers a wrong route. A new field belongs at the end:
// put earlier, it shifts the values of every existing row. A value left off the end of a row
// becomes zero, so a row written without its handler gets a null one, which registerRoutes
// accepts.
struct row {
  // The HTTP verb in capitals; the rows use GET, POST, PUT and DELETE. A path alone does not
  // identify a route, because several verbs share one: "/hosts/{name}" appears under GET, PUT and
  // DELETE, each with its own handler. The pair of verb and path is what must stay unique, and no
  // pair occurs twice in the table. Nothing here checks that, so search the table for the pair
  // before adding a row.
  const char* method;
  // The path pattern, where a segment in braces stands for a value taken from the request:
  // "/targets/{id}/last" covers that read for any target. When one path needs two values they
  // carry different names, as in "/published/{id}/updates/{uid}". Query parameters never belong
  // here. Options such as ?purge=1 on DELETE "/hosts/{name}" are read by the handler and mentioned
  // only in the summary, so the pattern stays the same with or without them.
  const char* path;
  // The group a route is listed under, chosen by hand and not derived from the path: "/settings"
  // is under "status", "/packs" under "hosts" and "/networks" under "settings". Rows of one group
  // need not be neighbours either; "/self" carries "status" although it sits among the "results"
  // rows. Any string compiles, so a misspelt tag quietly starts a new group; copy the spelling
  // from an existing row.
  const char* tag;
  // Whether the route is declared as a write. Every GET row has false, but the reverse does not
  // hold, so the flag cannot be worked out from the verb: PUT "/account" is true while PUT
  // "/account/prefs" is false, and POST "/subscriptions" is false as well. Decide it for each new
  // row. Code that wants to know whether a route is declared as a write has to read this flag and
  // not compare the method with GET.
  bool write;
  // Text for people, passed on as it stands and not parsed in this table's code. It is also the
  // one place in a row that names a route's query parameters or body fields, and nothing ties
  // those words to the handler. The row for "/targets/{id}/results" lists since, until, family,
  // pair, limit, before and desc because Server::results takes them; when a handler gains or loses
  // a parameter, its summary has to be edited by hand.
  const char* summary;
  // A pointer to a member function, which holds no object: it can be called only together with a
  // Server, and registerRoutes supplies that. The function must have exactly the signature of
  // Method, returning void and taking the writer, the request and a const Actor, or the row does
  // not compile. It must also be accessible from outside the class, since the table names it at
  // namespace scope and not inside a member.
  Method handler;  // null: not built yet
};

// clang-format off
const row kRows[] = {
    {"GET", "/status", "status", false, "What is wrong now, by host (the wall's data)", &Server::status},  // status
    {"GET", "/schedule", "status", false, "The scheduler's plan for the next seconds (admin)", &Server::schedule},  // schedule
    {"GET", "/settings", "status", false, "The live settings: the file's values with the interface's overrides", &Server::settings},  // settings
    {"PUT", "/settings", "status", true, "Save settings on top of the file, applied live (empty value = back to the file)", &Server::putSettings},  // putSettings
    {"POST", "/mail/test", "status", true, "Send a test mail through the panel's mail (to)", &Server::mailTest},  // mailTest
    {"GET", "/stream", "status", false, "Server-sent events: results, statuses, incidents, events", &Server::stream},  // stream
    {"GET", "/openapi.json", "status", false, "This description", &Server::openapi},  // openapi
    {"GET", "/version", "status", false, "Server version and vitals", &Server::version},  // version
    {"GET", "/hosts", "hosts", false, "List hosts", &Server::hosts},  // hosts
    {"GET", "/hosts/{name}", "hosts", false, "One host with its sites and checks", &Server::host},  // host
    {"PUT", "/hosts/{name}", "hosts", true, "Create or update a host", &Server::putHost},  // putHost
    {"DELETE", "/hosts/{name}", "hosts", true, "Archive a host (?purge=1 deletes)", &Server::deleteHost},  // deleteHost
    {"POST", "/hosts/{name}/pack", "hosts", true, "Apply a pack of checks to a host (body: pack, vars)", &Server::applyPack},  // applyPack
    {"GET", "/hosts/{name}/metrics", "hosts", false, "The agent's samples, bucketed (since=-6h, points=400)", &Server::hostMetrics},  // hostMetrics
    {"GET", "/hosts/{name}/metrics/users", "hosts", false, "CPU and memory by system user, bucketed (since=-6h)", &Server::hostUserMetrics},  // hostUserMetrics
    {"GET", "/packs", "hosts", false, "The packs of host checks this server ships", &Server::packs},  // packs
    {"GET", "/networks", "settings", false, "The CDN address ranges this server knows", &Server::networks},  // networks
    {"POST", "/networks/{name}/refresh", "settings", true, "Pull a CDN's published ranges again (cloudflare)", &Server::refreshNetworks},  // refreshNetworks
    {"GET", "/connectors", "hosts", false, "List panel connectors (admin)", &Server::connectors},  // connectors
    {"PUT", "/connectors/{name}", "hosts", true, "Create or update a panel connector (kind, url, key, host, sync_interval)", &Server::putConnector},  // putConnector
    {"DELETE", "/connectors/{name}", "hosts", true, "Delete a panel connector", &Server::deleteConnector},  // deleteConnector
    {"POST", "/connectors/{name}/sync", "hosts", true, "Sync a panel connector now", &Server::syncConnector},  // syncConnector
    {"GET", "/agents", "hosts", false, "The enrolled agents (admin)", &Server::agents},  // agents
    {"POST", "/agents/tokens", "hosts", true, "Mint a single-use agent join token (host, label, ttl_hours)", &Server::createJoinToken},  // createJoinToken
    {"GET", "/sites", "sites", false, "List sites (host, customer, status, tag, type)", &Server::sites},  // sites
    {"GET", "/sites/{domain}", "sites", false, "One site with its monitors, checks and last results", &Server::site},  // site
    {"PUT", "/sites/{domain}", "sites", true, "Create or update a site; place it on a host; apply its preset", &Server::putSite},  // putSite
    {"DELETE", "/sites/{domain}", "sites", true, "Archive a site (?purge=1 deletes)", &Server::deleteSite},  // deleteSite
    {"POST", "/sites/{domain}/check", "sites", true, "Run every check of a site now", &Server::checkSiteNow},  // checkSiteNow
    {"POST", "/sites/{domain}/pause", "sites", true, "Pause a site's monitors", &Server::pauseSite},  // pauseSite
    {"POST", "/sites/{domain}/resume", "sites", true, "Resume a site's monitors", &Server::resumeSite},  // pauseSite
    {"POST", "/sites/{domain}/restore", "sites", true, "Bring a retired site back, hosted nowhere", &Server::restoreSite},  // restoreSite
    {"POST", "/sites/{domain}/preset", "sites", true, "Apply the site preset (derived monitors)", &Server::presetSite},  // presetSite
    {"GET", "/sites/{domain}/placements", "sites", false, "A site's placement history", &Server::placements},  // placements
    {"GET", "/sites/{domain}/metrics", "sites", false, "CPU and memory of the site's own account on its host, bucketed (since=-6h, ubucket)", &Server::siteMetrics},  // siteMetrics
    {"GET", "/accounts", "sites", false, "List hosting accounts (?host=)", &Server::accounts},  // accounts
    {"GET", "/problems", "sites", false, "The catalogue of site problems: what each tag means, what to do, whose job it is", &Server::problems},  // problems
    {"GET", "/stats", "stats", false, "The day's figures and the fleet's totals (?tz=Europe/Paris)", &Server::stats},  // stats
    {"GET", "/monitors", "monitors", false, "List monitors (site, host, target, tag)", &Server::monitors},  // monitors
    {"POST", "/monitors", "monitors", true, "Create a monitor on a target", &Server::createMonitor},  // createMonitor
    {"GET", "/monitors/{id}", "monitors", false, "One monitor with its check and last results", &Server::monitor},  // monitor
    {"PUT", "/monitors/{id}", "monitors", true, "Update a monitor", &Server::updateMonitor},  // updateMonitor
    {"DELETE", "/monitors/{id}", "monitors", true, "Archive a monitor", &Server::deleteMonitor},  // deleteMonitor
    {"POST", "/monitors/{id}/check", "monitors", true, "Run this monitor's check now", &Server::checkNow},  // checkNow
    {"POST", "/monitors/{id}/pause", "monitors", true, "Pause a monitor", &Server::pauseMonitor},  // pauseMonitor
    {"POST", "/monitors/{id}/resume", "monitors", true, "Resume a monitor", &Server::resumeMonitor},  // pauseMonitor
    {"GET", "/targets/{id}", "results", false, "A target, its check and its monitors", &Server::target},  // target
    {"GET", "/targets/{id}/results", "results", false, "Results (since, until, family, pair, limit, before, desc)", &Server::results},  // results
    {"GET", "/targets/{id}/series", "results", false, "One check bucketed for a chart (from, to, bucket, compare=1)", &Server::targetSeries},  // targetSeries
    {"PUT", "/sites/{domain}/check-url", "sites", true, "What to fetch for this site instead of its root (body: url)", &Server::putCheckURL},  // putCheckURL
    {"GET", "/self", "status", false, "What the server costs itself: its own numbers and their series", &Server::self},  // self
    {"GET", "/targets/{id}/last", "results", false, "The latest result per family and pair", &Server::lastResults},  // lastResults
    {"GET", "/targets/{id}/availability", "results", false, "Result counts by status over a period", &Server::availability},  // availability
    {"GET", "/incidents", "incidents", false, "List incidents (open, target, since, until, before)", &Server::incidents},  // incidents
    {"GET", "/incidents/{id}", "incidents", false, "One incident with its alerts", &Server::incident},  // incident
    {"POST", "/incidents/{id}/ack", "incidents", true, "Acknowledge an incident with a note", &Server::ack},  // ack
    {"GET", "/incidents/{id}/evidence", "incidents", false, "An incident's evidence (decoded)", &Server::evidence},  // evidence
    {"GET", "/events", "events", false, "List events (kind, subject_kind, subject_id, since, before)", &Server::events},  // events
    {"GET", "/customers", "customers", false, "List customers (?identity= finds one by identity)", &Server::customers},  // customers
    {"POST", "/customers", "customers", true, "Create a customer", &Server::createCustomer},  // createCustomer
    {"GET", "/customers/{id}", "customers", false, "One customer with its identities and sites", &Server::customer},  // customer
    {"PUT", "/customers/{id}", "customers", true, "Update a customer", &Server::updateCustomer},  // updateCustomer
    {"DELETE", "/customers/{id}", "customers", true, "Archive a customer", &Server::deleteCustomer},  // deleteCustomer
    {"POST", "/customers/{id}/identities", "customers", true, "Attach an identity", &Server::addIdentity},  // addIdentity
    {"DELETE", "/customers/{id}/identities", "customers", true, "Detach an identity (body: kind, value, host)", &Server::removeIdentity},  // removeIdentity
    {"GET", "/users", "access", false, "List local accounts", &Server::users},  // users
    {"POST", "/users", "access", true, "Create a local account with a scope", &Server::createUser},  // createUser
    {"PUT", "/users/{id}", "access", true, "Update an account: scope, role, email, disabled, password", &Server::updateUser},  // updateUser
    {"GET", "/account", "access", false, "The session's own account", &Server::account},  // account
    {"PUT", "/account", "access", true, "Change one's own login, password or email", &Server::updateAccount},  // updateAccount
    {"PUT", "/account/prefs", "access", false, "Save one's own interface preferences", &Server::accountPrefs},  // accountPrefs
    {"POST", "/account/totp", "access", true, "Mint a TOTP secret to enrol (nothing stored yet)", &Server::accountTOTPBegin},  // accountTOTPBegin
    {"PUT", "/account/totp", "access", true, "Enable TOTP: the minted secret plus a code from the app", &Server::accountTOTPConfirm},  // accountTOTPConfirm
    {"DELETE", "/account/totp", "access", true, "Disable TOTP for one's own account", &Server::accountTOTPDisable},  // accountTOTPDisable
    {"GET", "/tokens", "tokens", false, "List tokens", &Server::tokens},  // tokens
    {"POST", "/tokens", "tokens", true, "Mint a token (the secret is returned once)", &Server::createToken},  // createToken
    {"DELETE", "/tokens/{id}", "tokens", true, "Revoke a token", &Server::revokeToken},  // revokeToken
    {"GET", "/channels", "alerting", false, "List channels", &Server::channels},  // channels
    {"PUT", "/channels/{name}", "alerting", false, "Create or update a channel (kind, config)", &Server::putChannel},  // putChannel
    {"DELETE", "/channels/{name}", "alerting", false, "Archive a channel", &Server::deleteChannel},  // deleteChannel
    {"POST", "/channels/{name}/test", "alerting", false, "Send a test message", &Server::testChannel},  // testChannel
    {"GET", "/subscriptions", "alerting", false, "An account's subscriptions: what it hears about, on which channel (admin: ?user=)", &Server::subscriptions},  // subscriptions
    {"POST", "/subscriptions", "alerting", false, "Subscribe the session's account to a subject within its scope (subject_kind, host|site|monitor, channel, min_severity)", &Server::addSubscription},  // addSubscription
    {"DELETE", "/subscriptions/{id}", "alerting", false, "Remove one of the account's subscriptions", &Server::deleteSubscription},  // deleteSubscription
    {"GET", "/groups", "hosts", false, "List host groups", &Server::groups},  // groups
    {"PUT", "/groups/{name}", "hosts", true, "Create or update a host group (rank, pack, note)", &Server::putGroup},  // putGroup
    {"DELETE", "/groups/{name}", "hosts", true, "Archive a host group", &Server::deleteGroup},  // deleteGroup
    {"PUT", "/hosts/{name}/group", "hosts", true, "Say which group a host belongs to", &Server::putHostGroup},  // putHostGroup
    {"GET", "/alerting", "alerting", false, "Where alerts go and how loud, per subject", &Server::alerting},  // alerting
    {"PUT", "/alerting/{scope}/{ref}", "alerting", true, "Set a subject's channels and importance (null = inherit)", &Server::putAlertRule},  // putAlertRule
    {"DELETE", "/alerting/{scope}/{ref}", "alerting", true, "Put a subject back to inheriting", &Server::deleteAlertRule},  // deleteAlertRule
    {"GET", "/maintenance/storage", "maintenance", false, "What each host's months weigh on disk", &Server::storage},  // storage
    {"POST", "/maintenance/flush", "maintenance", true, "Delete one host's results or samples between two instants", &Server::flush},  // flush
    {"DELETE", "/maintenance/months/{key}", "maintenance", true, "Remove one month file (?kind=results|metrics&host=name|all)", &Server::dropMonth},  // dropMonth
    {"POST", "/maintenance/drop-older", "maintenance", true, "Remove every month file of one kind older than a span", &Server::dropOlder},  // dropOlder
    {"POST", "/maintenance/compact", "maintenance", true, "Rewrite the metrics months into the current shape, in the background", &Server::compactMetrics},  // compactMetrics
    {"POST", "/maintenance/compact-dns", "maintenance", true, "Take the DNS views out of the results already written, in the background", &Server::compactDNSResults},  // compactDNSResults
    {"GET", "/maintenance/event-kinds", "maintenance", false, "What the event history holds, by kind and weight", &Server::eventKinds},  // eventKinds
    {"POST", "/maintenance/drop-events", "maintenance", true, "Clear one kind of event (kind, optional contains and older_than); the audit trail is refused", &Server::dropEvents},  // dropEvents
    {"GET", "/status-pages", "status", false, "List the status pages", &Server::statusPages},  // statusPages
    {"PUT", "/status-pages/{slug}", "status", true, "Create or update a status page: title, description, components", &Server::putStatusPage},  // putStatusPage
    {"DELETE", "/status-pages/{slug}", "status", true, "Retire a status page", &Server::deleteStatusPage},  // deleteStatusPage
    {"GET", "/published", "status", false, "List the published incidents: what the status pages say happened (open=1: the open ones; page=slug: one page's)", &Server::published},  // published
    {"POST", "/published", "status", true, "Publish an incident: from a measured one, or declared by hand for what nothing measured — its words, its impact, what it touched, and the first update", &Server::publishIncident},  // publishIncident
    {"GET", "/published/{id}", "status", false, "One published incident with its timeline", &Server::publishedOne},  // publishedOne
    {"PUT", "/published/{id}", "status", true, "Rewrite a published incident: title, impact, what it touched, the page, when it opened", &Server::editPublished},  // editPublished
    {"DELETE", "/published/{id}", "status", true, "Remove a published incident and its timeline", &Server::deletePublished},  // deletePublished
    {"POST", "/published/{id}/updates", "status", true, "Post an update: the status it moves to (resolved closes it) and the words", &Server::addIncidentUpdate},  // addIncidentUpdate
    {"PUT", "/published/{id}/updates/{uid}", "status", true, "Rewrite one update", &Server::editIncidentUpdate},  // editIncidentUpdate
    {"DELETE", "/published/{id}/updates/{uid}", "status", true, "Remove one update (never the first)", &Server::deleteIncidentUpdate},  // deleteIncidentUpdate
    {"GET", "/windows", "alerting", false, "List maintenance windows (?open=1)", &Server::windows},  // windows
    {"POST", "/windows", "alerting", true, "Declare a maintenance window", &Server::declareWindow},  // declareWindow
    {"DELETE", "/windows/{id}", "alerting", true, "Close a maintenance window", &Server::closeWindow},  // closeWindow
    {"PUT", "/windows/{id}", "alerting", true, "Update an open window's note (the intervention's status)", &Server::updateWindow},  // updateWindow
    {"GET", "/announce/recipients", "announce", false, "Who a customers mail reaches (?host=<name>)", &Server::announceRecipients},  // announceRecipients
    {"POST", "/announce", "announce", true, "Mail every direct customer and reseller (subject, body, host?, window?)", &Server::announce},  // announce
    {"GET", "/announce/runs", "announce", false, "Announcement runs, newest first", &Server::announceRuns},  // announceRuns
    {"GET", "/export", "inventory", false, "The inventory as YAML (hosts, sites, monitors)", &Server::exportYAML},  // export
    {"POST", "/import", "inventory", true, "Apply an inventory YAML", &Server::importYAML},  // importYAML
};
// clang-format on

}  // namespace

// Turns the table into live routes: each row goes to handle once, with a small wrapper that calls
// the row's member function on this server. For GET "/targets/{id}/last" the wrapper ends up in
// lastResults, which writes the answer itself. The wrappers keep a plain pointer to this object,
// so the Server must stay at the same address and outlive whatever holds them. A second call would
// hand every row to handle again, as nothing here remembers the first.
void Server::registerRoutes() {
  // The loop takes its length from the array, so a new row needs no count changed elsewhere, and
  // routes are registered in exactly the order they are written. The reference avoids copying a
  // row; the rows and their string literals live as long as the program, so the pointers passed on
  // stay valid after the loop ends.
  for (const row& r : kRows) {
    // The fallback is settled once, at registration, and not on each request. Calling through a
    // null member pointer is undefined behaviour, so the replacement has to happen before the
    // wrapper is made. A row with a null handler is still registered with its own verb, path, tag
    // and summary; only the function behind it changes to notYet, which therefore needs the same
    // signature as the real handlers.
    const Method m = r.handler ? r.handler : &Server::notYet;
    // Summary comes before write in this call, the other way round from the struct, so the
    // arguments cannot be copied down in field order. The wrapper captures m by value because that
    // local ends with each pass of the loop. It forwards the writer, request and actor unchanged
    // and makes no check of its own: limits such as the global scope that self demands, or the
    // visible target that results and availability demand, belong in the handlers. Since they
    // return void, a handler must also report its own failures through the writer.
    handle(r.method, r.path, r.tag, r.summary, r.write,
           [this, m](http::ResponseWriter& w, http::Request& req, const Actor& a) {
             (this->*m)(w, req, a);
           });
  }
}

}  // namespace kestrane::api
