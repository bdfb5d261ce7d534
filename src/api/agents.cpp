// The agent routes: the enrolled agents, and join tokens minted for new ones (the secret is
// answered once and never kept). Both are the administrators'; the store refuses other scopes.
#include "store/inventory/agents.hpp"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "base/time.hpp"
#include "store/inventory/hosts.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kJoinTokenDecl[] = {
    {"host", Type::string},
    {"label", Type::string},
    {"ttl_hours", Type::integer},
};

// The longest a join token may stay valid: an enrolment secret left lying about for longer
// is a standing door, and a year covers any rack that is set up late.
constexpr std::int64_t kMaxTokenHours = 24 * 365;

// A validity of so many hours (at most kMaxTokenHours, checked by the caller). Zero or less is
// the store's default.
base::Duration validityOf(std::int64_t hours) {
  if (hours <= 0) return base::Duration{0};
  return std::chrono::duration_cast<base::Duration>(std::chrono::hours(hours));
}

}  // namespace

void Server::agents(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto list_of = store::Agents(st_, a.Scope);
  if (!list_of) return fail(w, list_of.error());
  JSON rows = JSON::array();
  for (const store::Agent& agent : *list_of) {
    JSON row = store::to_json(agent);
    // An agent whose host cannot be read is listed all the same, without its name.
    auto host = store::HostByID(st_, a.Scope, agent.Host);
    row["host_name"] = host ? host->Name : std::string();
    rows.push_back(std::move(row));
  }
  json(w, 200, JSON{{"agents", std::move(rows)}});
}

void Server::createJoinToken(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kJoinTokenDecl);
  if (!body) return fail(w, body.error());
  std::string host, label;
  std::int64_t hours = 0;
  if (auto ok = decl::all({decl::take(*body, "host", host), decl::take(*body, "label", label),
                           decl::take(*body, "ttl_hours", hours)});
      !ok) {
    return fail(w, ok.error());
  }
  if (hours > kMaxTokenHours) {
    return fail(w, bad("ttl_hours: at most " + std::to_string(kMaxTokenHours) + " (a year)"));
  }
  // The host is only checked here (a host outside the scope is not found before the scope is
  // refused); the token is bound by name.
  if (!host.empty()) {
    if (auto h = store::HostByName(st_, a.Scope, host); !h) return fail(w, h.error());
  }
  auto made = store::CreateJoinToken(st_, a.Scope, host, label, validityOf(hours), now());
  if (!made) return fail(w, made.error());
  audit(a, "agent.join-token", "host", 0,
        {{"host", host}, {"label", label}, {"expires", base::json_time(made->token.Expires)}});
  json(w, 201,
       JSON{{"token", made->secret},
            {"expires", base::json_time(made->token.Expires)},
            {"host", made->token.Host}});
}

}  // namespace kestrane::api
