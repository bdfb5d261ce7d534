// The frame every route runs in: registration, authentication, replies and failures.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/access/audit.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/space.hpp"

namespace kestrane::api {

namespace {

constexpr std::string_view kPrefix = "/api/v1";
constexpr std::string_view kBearer = "Bearer ";

// A failure's text as a client reads it: every absolute path (a store's file, the state
// directory) shortened to its last name, so an answer never shows where the server keeps its
// files. The log keeps the whole text.
std::string withoutPaths(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (std::size_t i = 0; i < msg.size();) {
    const bool starts = msg[i] == '/' && (i == 0 || msg[i - 1] == ' ' || msg[i - 1] == '"');
    if (!starts) {
      out += msg[i++];
      continue;
    }
    std::size_t end = msg.find_first_of(": \"", i);
    if (end == std::string_view::npos) end = msg.size();
    const std::string_view path = msg.substr(i, end - i);
    out += path.substr(path.find_last_of('/') + 1);
    i = end;
  }
  return out;
}

}  // namespace

Server::Server(engine::Engine& eng, base::Logger& log) : eng_(eng), st_(eng.Store()), log_(log) {}

std::unique_ptr<Server> New(engine::Engine& eng, base::Logger* log) {
  auto s = std::make_unique<Server>(eng, log ? *log : base::default_logger());
  s->registerRoutes();
  return s;
}

void Server::handle(std::string_view method, std::string_view path, std::string_view tag,
                    std::string_view summary, bool write, Handler h) {
  routes_.push_back(
      route{std::string(method), std::string(path), std::string(summary), std::string(tag), write});
  const std::string pattern = std::string(method) + " " + std::string(kPrefix) + std::string(path);
  const std::span<const http::QueryRule> rules = queryRules(method, path);
  auto wrapped = [this, write, rules, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    auto actor = authenticate(w, r);
    if (!actor) return;
    if (write && !actor->Scope.Write) {
      fail(w, base::Error::ReadOnly());
      return;
    }
    if (auto problem = http::queryProblem(r, rules)) return error(w, 400, *problem);
    h(w, r, *actor);
  };
  if (auto ok = mux_.handle(pattern, std::move(wrapped)); !ok) {
    // The table is fixed at build time: a pattern the router refuses is a programming fault
    // that the route-table test catches; serving the others is still the better outcome.
    log_.error("api", {base::Attr("route", pattern), base::Attr("err", ok.error())});
  }
}

std::optional<std::string_view> bearerOf(const http::Request& r) {
  const std::string_view auth = r.header("Authorization");
  // A header value reaches us without its trailing blanks, so "Bearer " followed by nothing
  // or by blanks arrives as the bare word: an empty token, which a session must not rescue.
  if (!auth.starts_with(kBearer) && auth != base::trim(kBearer)) return std::nullopt;
  return auth.size() > kBearer.size() ? base::trim(auth.substr(kBearer.size()))
                                      : std::string_view();
}

std::optional<Actor> Server::authenticate(http::ResponseWriter& w, const http::Request& r) const {
  if (const auto secret = bearerOf(r)) {
    auto tok = store::Authenticate(st_, *secret, now());
    if (!tok) {
      error(w, 401, "invalid token");
      return std::nullopt;
    }
    Actor a;
    a.Name = tok->Label.empty() ? "token " + tok->Prefix : tok->Label;
    a.Scope = tok->Scope;
    a.Token = tok->ID;
    return a;
  }
  if (Session) {
    if (auto u = Session(r)) {
      if (r.method() != "GET" && r.header("X-Requested-With").empty()) {
        error(w, 403, "session writes need X-Requested-With");
        return std::nullopt;
      }
      return Actor{u->Login, u->Scope, u->ID};
    }
  }
  w.headers().set("WWW-Authenticate", "Bearer realm=\"kestrane\"");
  error(w, 401, "a token is required (Authorization: Bearer …)");
  return std::nullopt;
}

std::string encode(const JSON& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

void Server::json(http::ResponseWriter& w, int status, const JSON& value) const {
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.write_header(status);
  w.write(encode(value));
}

void Server::error(http::ResponseWriter& w, int status, std::string_view message) const {
  JSON body;
  body["error"] = std::string(message);
  body["status"] = status;
  json(w, status, body);
}

void Server::fail(http::ResponseWriter& w, const base::Error& err) const {
  // A change the full disk refused was not saved and will be once space is freed: the client
  // hears that in plain words, not a 500.
  if (store::isDiskFull(err)) {
    log_.warn("api: a change refused: the disk is full", {base::Attr("err", err)});
    w.headers().set("Retry-After", std::to_string(store::kDiskFullRetrySeconds));
    error(w, 503, store::kDiskFullWords);
    return;
  }
  switch (err.kind()) {
    case base::ErrKind::not_found:
      error(w, 404, err.message());
      return;
    case base::ErrKind::conflict:
      error(w, 409, err.message());
      return;
    case base::ErrKind::read_only:
    case base::ErrKind::forbidden:
      error(w, 403, err.message());
      return;
    case base::ErrKind::invalid:
      error(w, 400, err.message());
      return;
    default:
      log_.error("api", {base::Attr("err", err)});
      error(w, 500, withoutPaths(err.message()));
  }
}

void Server::audit(const Actor& a, std::string_view action, std::string_view subject_kind,
                   std::int64_t subject_id, const nlohmann::json& details) const {
  if (auto r = store::Audit(st_, a.Name, action, subject_kind, subject_id, details, now()); !r) {
    log_.error("audit", {base::Attr("err", r.error())});
  }
}

void Server::notYet(http::ResponseWriter& w, http::Request&, const Actor&) {
  error(w, 501, "not implemented yet");
}

}  // namespace kestrane::api
