// The console's route table with its guards, the old addresses it redirects, the static files
// and the request helpers every handler leans on.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.hpp"
#include "platform/http/content.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/targets.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kStaticPrefix = "/static/";

// The request URI as the sign-in page's "next" carries it. "%", "&", "+" and "#" are written
// percent-encoded so that the query parameter comes back whole (a bare "&" would end it, a
// "+" would read as a blank); every other byte goes as the client sent it.
std::string next_param(std::string_view uri) {
  std::string out;
  out.reserve(uri.size());
  for (char c : uri) {
    switch (c) {
      case '%':
        // The percent sign is escaped so that an escape already in the URI survives one decoding:
        // "%26" goes out as "%2526" and comes back as "%26", not as a bare "&".
        out += "%25";
        break;
      case '&':
        out += "%26";
        break;
      case '+':
        out += "%2B";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Goes by what follows the last dot, case included: "app.min.js" is a script, while "A.JS" or a
// name without a dot falls through to the octet-stream default. The views returned point at
// literals, so they outlive the name passed in.
std::string_view content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// Succeeds only when the whole text is one decimal number that fits 64 bits; from_chars takes no
// blank or sign here, and stopping early ("12a") or overflowing counts as failure.
bool parse_size(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Shared by the guards, the static files and the mux's fallback, so a refused address and an
// unknown one read the same.
void not_found(http::ResponseWriter& w) { http::error(w, kNotFound, 404); }

}  // namespace

// The {id} of a route as a positive number, or 0 for whatever is not one: an empty value, a sign,
// a stray letter or a number past the signed range. "007" gives 7, "12a" gives 0. Callers must
// therefore treat 0 as no record.
std::int64_t pathID(const http::Request& r) {
  const std::string_view v = r.path_value("id");
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  if (!parse_size(v, n) || n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(n);
}

// More lenient than pathID: leading blanks and one sign are accepted, and whatever follows the
// digits is ignored, so " -42abc" gives -42. No digits, or a number out of range, gives 0, which a
// caller cannot tell from a written "0".
std::int64_t queryInt64(const http::Request& r, std::string_view key) {
  // The string is kept here because s is only a view into it.
  const std::string v = r.query_value(key);
  std::string_view s = v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return 0;
  std::uint64_t n = 0;
  // The text is digits alone by now, so this fails only when they overflow 64 unsigned bits.
  if (!parse_size(s.substr(0, digits), n)) return 0;
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (n > kMax + 1) return 0;
    // The lowest value has a magnitude one above the highest, 9223372036854775808, which a signed
    // number cannot hold before it is negated; it is returned by name instead.
    return n == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  return n > kMax ? 0 : static_cast<std::int64_t>(n);
}

// A version for the whole static tree: any changed byte or renamed file gives a new one, since
// paths are hashed along with contents. It also depends on the order in which walk lists the
// files.
std::string hashStatic(const platform::embedded::Tree& tree) {
  std::string all;
  for (const std::string& path : tree.walk("static")) {
    all += path;
    if (auto content = tree.file(path)) all += *content;
  }
  // Twelve hex digits are 48 bits of the digest, enough to tell one build's files from another's
  // while keeping the tag short.
  return platform::sha256_hex(all).substr(0, 12);
}

// The worst open, confirmed incident about the monitoring itself, kept for ten seconds for all
// callers. The lock is held through the store reads, so callers arriving together wait for one
// refresh instead of each making their own, and the badge is copied out under it.
badge UI::selfTrouble() {
  std::lock_guard lock(selfMu_);
  const base::Time t = now();
  if (!base::is_zero(selfAt_) && t - selfAt_ < std::chrono::seconds(10)) return selfBadge_;
  // Stamped before the read, so a failing store is also asked only once per interval; until then
  // the badge stays empty.
  selfAt_ = t;
  selfBadge_ = badge{};
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.ConfirmedOnly = true;
  f.Limit = 100;
  auto list = store::Incidents(st_, store::Global(), f);
  if (!list) return selfBadge_;
  const auto rank = [](std::string_view cls) { return cls == "down" ? 2 : cls == "warn" ? 1 : 0; };
  for (const store::Incident& inc : *list) {
    auto target = store::TargetByID(st_, store::Global(), inc.Target);
    if (!target || (target->Kind != "self" && target->Kind != "storage")) continue;
    std::string cls = statusClass(inc.Severity);
    // Whatever is not "down" counts as "warn", so a picked incident has a non-empty class. The
    // test below relies on that: an empty class means nothing is picked yet.
    if (cls != "down") cls = "warn";
    // Only a strictly worse incident replaces the one held: of warn, down, down in the list's
    // order, the second is shown.
    if (!selfBadge_.Class.empty() && rank(cls) <= rank(selfBadge_.Class)) continue;
    selfBadge_.Class = cls;
    selfBadge_.Text = std::string("⚠ ") + (target->Kind == "storage" ? "the monitoring's storage"
                                                                     : "the monitoring process");
    selfBadge_.Title = inc.Summary.empty() ? inc.Cause : inc.Summary;
  }
  return selfBadge_;
}

void UI::serveStatic(http::ResponseWriter& w, http::Request& r) const {
  std::string_view name = r.path();
  if (!name.starts_with(kStaticPrefix)) return not_found(w);
  // What is left has the form of the keys staticFiles makes: "/static/app.css" becomes "app.css".
  name.remove_prefix(kStaticPrefix.size());
  // No listing: the folder itself, a folder inside it and anything that climbs are absent.
  if (name.empty() || name.back() == '/' || name == ".." || name.starts_with("../") ||
      name.ends_with("/..") || name.find("/../") != std::string_view::npos) {
    return not_found(w);
  }
  const auto found = static_.find(name);
  if (found == static_.end()) return not_found(w);
  const staticFile& file = found->second;

  auto& h = w.headers();
  // A link with a "v" may be kept for a year (31536000 seconds) without asking again. Its value is
  // not compared with the current version, so a link must change it whenever the file changes.
  // Without one the browser revalidates before each reuse.
  h.set("Cache-Control",
        r.query_value("v").empty() ? "no-cache" : "public, max-age=31536000, immutable");
  h.set("Content-Type", file.type);
  // The browser must take the type as given, and refuses a script or stylesheet sent under the
  // octet-stream default; a new kind of file needs its line in content_type.
  h.set("X-Content-Type-Options", "nosniff");
  // The bytes are taken once, with the tree's version, which changes with any of them.
  http::serve_bytes(w, r, file.bytes, "\"" + assetHash_ + "\"");
}

// Reads the embedded tree into memory, keyed by path below "static/". A file whose content cannot
// be read is left out, so its address answers 404.
std::map<std::string, UI::staticFile, std::less<>> UI::staticFiles(
    const platform::embedded::Tree& tree) {
  std::map<std::string, staticFile, std::less<>> out;
  for (const std::string& path : tree.walk("static")) {
    const auto content = tree.file(path);
    if (!content) continue;
    // Tree paths have no leading slash, unlike the request prefix in kStaticPrefix, hence the
    // separate literal.
    std::string name = path.substr(std::string_view("static/").size());
    const std::string_view type = content_type(name);
    out.emplace(std::move(name), staticFile{std::make_shared<const std::string>(*content), type});
  }
  return out;
}

// Puts a session and scope check in front of a page and hands it the user found. The checks run
// per request, in order: no session leads to sign-in, too narrow a scope to a 404, and only then
// does the handler run. It goes through handle, so the page policy and query rules apply first.
void UI::guarded(std::string_view pattern, Guard g, GuardedHandler h) {
  handle(pattern, [this, g, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    const auto user = sessions_.Get(r, now());
    if (!user) {
      // A visit to "/history?a=1&b=2" goes to "/login?next=/history?a=1%26b=2", so the second
      // parameter stays part of next.
      http::redirect(w, r.method(), "/login?next=" + next_param(r.target()), 302);
      return;
    }
    const bool global = user->Scope.IsGlobal();
    // An admin page needs the global scope; a manager page takes that or a scope with Write;
    // signedIn matches neither test and passes. The refusal is a 404 rather than a 403, so it does
    // not confirm that the page exists.
    if ((g == Guard::admin && !global) || (g == Guard::manager && !global && !user->Scope.Write)) {
      return not_found(w);
    }
    h(w, r, *user);
  });
}

// The query rules are looked up once, at registration. The handler keeps only a span of them, so
// their storage must live as long as the route.
void UI::handle(std::string_view pattern, http::Handler h) {
  // Every console answer carries the page policy, refusals and redirects included.
  const std::span<const http::QueryRule> rules = pageQueryRules(pattern);
  (void)mux_.handle(pattern, [rules, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    // Set before the query check, so that its 400 carries the headers too.
    securePage(w.headers());
    if (auto problem = http::queryProblem(r, rules)) return http::error(w, *problem, 400);
    h(r, w);
  });
}

// With keep_query the raw query is appended as it stands, so the target must already end in "?";
// otherwise the query is dropped. No session is asked for here: the guard of the page redirected
// to does that.
void UI::redirectRoute(std::string_view pattern, std::string to, bool keep_query) {
  handle(pattern, [to = std::move(to), keep_query](http::Request& r, http::ResponseWriter& w) {
    http::redirect(w, r.method(), keep_query ? to + std::string(r.raw_query()) : to, 302);
  });
}

void UI::routes() {
  using G = Guard;
  // Adapts a method to the mux, whose handlers take the request first while the methods take the
  // writer first. It adds no session check, so its routes are open to visitors who are not signed
  // in.
  const auto plain = [this](auto method) {
    return [this, method](http::Request& r, http::ResponseWriter& w) { (this->*method)(w, r); };
  };
  // The console's own POST routes refuse requests another site's page makes.
  const auto posted = [this](auto method) {
    return [this, method](http::Request& r, http::ResponseWriter& w) {
      // Refused before the method runs, so a foreign page's post reads no form, mails no link and
      // opens no session.
      if (crossSite(r)) return http::error(w, "cross-site request refused", 403);
      (this->*method)(w, r);
    };
  };

  handle("GET /static/", [this](http::Request& r, http::ResponseWriter& w) { serveStatic(w, r); });
  handle("GET /login", plain(&UI::loginPage));
  handle("GET /login/forgot", plain(&UI::forgotPage));
  handle("POST /login/forgot", posted(&UI::forgot));
  handle("GET /login/reset", plain(&UI::resetPage));
  handle("POST /login/reset", posted(&UI::reset));
  handle("POST /login", posted(&UI::login));
  // Not guarded, so a post whose session is already gone still reaches logout instead of being
  // sent to sign in.
  handle("POST /logout", posted(&UI::logout));
  guarded(
      "GET /{$}", G::signedIn,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { index(w, r, u); });
  guarded(
      "GET /wall", G::signedIn,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { wall(w, r, u); });
  guarded("GET /activity", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            activity(w, r, u);
          });
  redirectRoute("GET /pulse", "/activity", false);
  guarded(
      "GET /sites/{domain}", G::signedIn,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { site(w, r, u); });
  guarded("GET /sites/{domain}/dns", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            dnsHistory(w, r, u);
          });
  guarded(
      "GET /hosts/{name}", G::signedIn,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { host(w, r, u); });
  guarded("GET /services", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            services(w, r, u);
          });
  guarded("GET /domains", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            domains(w, r, u);
          });
  // The public status pages need no session; the pages that edit them, under /settings/status, are
  // for admins.
  handle("GET /status/{slug}", plain(&UI::statusPage));
  handle("GET /status/{slug}/incidents.json", plain(&UI::statusIncidentsJSON));
  handle("GET /status/{slug}/incidents/{id}", plain(&UI::statusIncident));
  guarded("GET /settings/status", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            statusPages(w, r, u);
          });
  guarded("GET /settings/status/{slug}", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            statusPageEdit(w, r, u);
          });
  guarded("GET /settings/maintenance", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            maintenance(w, r, u);
          });
  guarded("GET /history", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            incidents(w, r, u);
          });
  guarded("GET /history/changes", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            changes(w, r, u);
          });
  guarded("GET /history/published", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            publishedList(w, r, u);
          });
  // "new" would also fit the {id} pattern below, where pathID would read it as 0, so this literal
  // route has to win over that one.
  guarded("GET /history/published/new", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            publishedNew(w, r, u);
          });
  guarded("GET /history/published/{id}", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            publishedEdit(w, r, u);
          });
  guarded("GET /history/alerts", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            alertLog(w, r, u);
          });
  guarded(
      "GET /settings/audit", G::admin,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { audit(w, r, u); });
  // The target ends in "?" because the query follows it: "/incidents?page=2" goes to
  // "/history?page=2".
  redirectRoute("GET /incidents", "/history?", true);
  guarded("GET /incidents/{id}", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            incident(w, r, u);
          });
  redirectRoute("GET /events", "/history/changes", false);
  guarded("GET /settings/checks", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            monitors(w, r, u);
          });
  redirectRoute("GET /monitors", "/settings/checks", false);
  guarded("GET /monitors/{id}", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            monitor(w, r, u);
          });
  guarded("GET /settings/groups", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            hostGroups(w, r, u);
          });
  guarded("GET /settings/mail", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            mailPage(w, r, u);
          });
  guarded("GET /settings/server", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            serverPage(w, r, u);
          });
  guarded("GET /channels", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            channels(w, r, u);
          });
  guarded("GET /channels/{name}", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            channelForm(w, r, u);
          });
  guarded("GET /windows", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            windows(w, r, u);
          });
  guarded("GET /announce", G::admin,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            announcePage(w, r, u);
          });
  guarded(
      "GET /access", G::manager,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { access(w, r, u); });
  guarded(
      "GET /access/{tab}", G::manager,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { access(w, r, u); });
  guarded("GET /access/users/{id}", G::manager,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            userPage(w, r, u);
          });
  guarded("POST /access/users/{id}/signin", G::manager,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            // A guarded handler also takes the user, so the posted wrapper does not fit and the
            // check is made by hand. Any further guarded POST needs the same line, as guarded
            // itself does not look at where a request came from.
            if (crossSite(r)) return http::error(w, "cross-site request refused", 403);
            mintSigninLink(w, r, u);
          });
  guarded("GET /customers/{id}", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            customer(w, r, u);
          });
  guarded("GET /account", G::signedIn,
          [this](http::ResponseWriter& w, http::Request& r, const store::User& u) {
            account(w, r, u);
          });
  guarded(
      "GET /about", G::signedIn,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { about(w, r, u); });
  guarded(
      "GET /self", G::admin,
      [this](http::ResponseWriter& w, http::Request& r, const store::User& u) { self(w, r, u); });
  // Both old addresses land on tabs of /access/{tab}, whose manager guard then decides.
  redirectRoute("GET /tokens", "/access/tokens", false);
  redirectRoute("GET /customers", "/access/owners", false);

  // The fallbacks do not pass through handle, so each sets the page policy itself; without that,
  // these answers would go out bare.
  mux_.set_not_found([](http::Request&, http::ResponseWriter& w) {
    securePage(w.headers());
    not_found(w);
  });
  mux_.set_method_not_allowed([](http::Request&, http::ResponseWriter& w) {
    securePage(w.headers());
    http::error(w, "Method Not Allowed", 405);
  });
}

}  // namespace kestrane::ui
