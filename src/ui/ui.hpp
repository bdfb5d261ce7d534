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
// selfMu_) and the objects with their own locks (limiter, step ledger, Argon2id gate) changes;
// every handler may run on many request threads at once. No lock is held across a store call,
// a code check or a rendering. The engine, the sessions, the logger and the tree handed to New
// must outlive the UI.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/limiter.hpp"
#include "auth/sessions.hpp"
#include "auth/totp.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"
#include "platform/template/template.hpp"
#include "store/access/users.hpp"
#include "ui/page.hpp"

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

// Who may reach a route: anybody, anybody signed in, accounts of global scope, accounts of
// global or writing scope. The signed-in guard sends everybody else to the sign-in page; the
// other two answer the router's plain 404, so a page looks absent to those who may not see it.
enum class Guard { none, signedIn, admin, manager };

// A handler behind a guard: the writer, the request and the signed-in account.
using GuardedHandler =
    std::function<void(http::ResponseWriter&, http::Request&, const store::User&)>;

class UI {
 public:
  // Use New.
  UI(engine::Engine& eng, auth::Sessions& sessions, base::Logger& log, std::string version,
     const platform::embedded::Tree& tree);
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // The console's routes; mount them at "/".
  const http::Router& router() const { return mux_; }

  // The clock of every sign-in step and every rendering (the wall clock when empty). Set
  // before serving, never after.
  base::Clock Now;

  // ---- rendering (render.cpp) ----

  // Completes p from the request and answers the template set `name`: the whole page, or only
  // the regions named by X-Live-Regions when X-Requested-With is "fetch". status is the
  // answer's status (200 for every page but the placeholders).
  void render(http::ResponseWriter& w, const http::Request& r, std::string_view name, page p,
              int status = 200);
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

  // At most four Argon2id computations (64 MiB each) run at once; a fifth waits up to 2 s.
  // Hold one of these around every password verification or hash.
  class ArgonSlot {
   public:
    explicit ArgonSlot(UI& ui);
    ~ArgonSlot();
    ArgonSlot(const ArgonSlot&) = delete;
    ArgonSlot& operator=(const ArgonSlot&) = delete;
    // False when no slot came free in time: answer "Too many attempts; wait a minute.".
    explicit operator bool() const { return held_; }

   private:
    UI& ui_;
    bool held_;
  };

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
  // A page a later change builds: the placeholder "soon", answered 501, behind its guard.
  void placeholder(std::string_view pattern, Guard g, std::string title, std::string nav);
  // An old address: 302 to `to`, followed by the raw query when keep_query.
  void redirectRoute(std::string_view pattern, std::string to, bool keep_query);
  // Whether a POST comes from another site's page (login forgery included).
  bool crossSite(const http::Request& r) const;
  void serveStatic(http::ResponseWriter& w, http::Request& r) const;
  // Fills the rendering fields; `flash` and `self` say whether the query's flash and the pill
  // are read.
  void complete(page& p, const http::Request& r, bool flash, bool self);
  bool execute(platform::tmpl::Sink& out, std::string_view name, const page& p);
  // A pending second step for user, stored under a new token.
  base::Result<std::string> addPending(const store::User& user, base::Time now);
  void loginStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                 base::Time now);
  void codeStep(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                base::Time now);
  void loginForm(http::ResponseWriter& w, const http::Request& r, std::string flash,
                 nlohmann::json data);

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
  // The public URL's host[:port], which a cross-site check admits beside the request's Host.
  std::string publicHost_;

  // An Argon2id hash of a random password, verified when a login names no usable account.
  std::string dummyHash_;
  std::counting_semaphore<4> argon_{4};

  // The last accepted code step of each account (refuses a replayed code).
  auth::StepLedger lastStep_;

  std::mutex pmu_;
  // Guarded by pmu_:
  std::map<std::string, pendingTOTP, std::less<>> pending_;
  std::unique_ptr<std::map<std::string, signinLink, std::less<>>> signin_;
  std::unique_ptr<std::map<std::string, signinLink, std::less<>>> resets_;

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

// ---- plain helpers (format.cpp, render.cpp, routes.cpp, signin.cpp) ----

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

// The regions asked for, cut from a rendered page, each followed by a line feed.
std::string cutRegions(std::string_view page, std::span<const std::string> names);
// Whether a handler should compute the region: no (or an empty) X-Live-Regions header, or one
// of its comma-separated items, trimmed, equal to name (case-sensitive).
bool wantsRegion(const http::Request& r, std::string_view name);

// The Content-Security-Policy of every console and status page answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'";
// Sets it on an answer's headers.
void securePage(http::Headers& h);

// The numeric path wildcard "id": ASCII digits only, else 0.
std::int64_t pathID(const http::Request& r);
// The first value of a query parameter scanned as "%d" would: leading blanks, a sign, the
// longest digit run; 0 when nothing reads or it overflows.
std::int64_t queryInt64(const http::Request& r, std::string_view key);
// The asset version: the first 12 hex digits of one SHA-256 over each file's path and content
// under tree's "static/", in walk order.
std::string hashStatic(const platform::embedded::Tree& tree);

// The lower-cased host[:port] of an absolute URL ("https://a.test:8443/x" gives
// "a.test:8443"); "" when it has none.
std::string urlAuthority(std::string_view url);

// 18 random bytes in unpadded URL-safe base64 (24 characters).
base::Result<std::string> randomToken();
// next when it is a path on this site (begins with "/", not "//" or "/\", no "\" and no
// control character), else "/".
std::string safeNext(std::string_view next);

}  // namespace kestrane::ui
