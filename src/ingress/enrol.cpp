// POST /agent/v1/enrol: a join token exchanged for an agent credential.
#include "base/json.hpp"
#include "ingress/ingress.hpp"
#include "ingress/wire.hpp"
#include "platform/http/request.hpp"
#include "store/frame/space.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::ingress {

namespace {

struct enrolReq {
  std::string token;
  std::string name;
  std::string version;
  nlohmann::json info;  // null when none was sent
};

// The checks form a chain: the first member that fails leaves its error in r and the later ones
// are skipped, so the caller hears of one fault, the earliest in this order.
base::Result<enrolReq> readEnrol(std::string_view body) {
  auto v = firstJSON(body, kEnrolLimit);
  if (!v) return base::fail(v.error());
  enrolReq req;
  base::Result<void> r = objectBody(*v);
  if (r) r = member(*v, "token", req.token);
  if (r) r = member(*v, "name", req.name);
  if (r) r = member(*v, "version", req.version);
  if (r) r = objectMember(*v, "info", req.info);
  if (!r) return base::fail(r.error());
  // The event and the log tell the version as it is stored.
  req.version = store::AgentVersion(req.version);
  return req;
}

}  // namespace

// Whatever can be refused as a bad request is checked before store::Enrol, so a malformed body or
// invalid facts never reach the token exchange. After the exchange succeeds nothing here turns the
// answer into a failure: the host lookup and the event may fail and the 201 still goes out.
void Server::enrol(http::Request& r, http::ResponseWriter& w) {
  const base::Time now = base::now(Now);
  auto req = readEnrol(r.body());
  if (!req) return refuse(w, 400, "bad JSON: " + req.error().message());
  if (req->token.empty()) return refuse(w, 400, "a join token is required");
  if (!req->info.is_null()) {
    if (auto valid = store::AgentInfoValid(req->info); !valid) {
      return refuse(w, 400, valid.error().message());
    }
  }
  const std::string from = http::client_address(r);
  // Absent info becomes an empty object, which the facts comparison treats like no facts at all.
  const nlohmann::json info = req->info.is_null() ? nlohmann::json::object() : req->info;
  auto enrolled = store::Enrol(st_, req->token, req->name, req->version, info, now);
  if (!enrolled) {
    // The store's reasons name the token's state, never the token.
    log_.warn("enrol refused", {base::Attr("from", from), base::Attr("name", req->name),
                                base::Attr("err", enrolled.error())});
    // A full disk is the service's own trouble and says nothing about the token, hence 503. Every
    // other store error gets the same 403 text, with its reason kept to the log.
    if (store::isDiskFull(enrolled.error())) return refuseStore(w, 503, enrolled.error());
    return refuse(w, 403, "the join token is not valid");
  }
  const store::Agent& agent = enrolled->agent;
  std::string host;
  // If the lookup fails, host stays empty, and the log, the callback and the answer carry an empty
  // name.
  if (auto h = store::HostByID(st_, store::Global(), agent.Host)) host = h->Name;

  store::Event ev;
  ev.TS = now;
  ev.Kind = "agent.enrolled";
  ev.SubjectKind = "host";
  ev.SubjectID = agent.Host;
  ev.Severity = "info";
  ev.Actor = "agent";
  ev.Summary = "agent " + req->version + " enrolled from " + from;
  (void)store::AddEvent(st_, ev);  // the enrolment stands without its event

  log_.info("agent enrolled", {base::Attr("host", host), base::Attr("version", req->version),
                               base::Attr("from", from)});
  if (OnEnrol) OnEnrol(host);
  answer(w, 201, base::JsonObject().str("credential", enrolled->credential).str("host", host));
}

}  // namespace kestrane::ingress
