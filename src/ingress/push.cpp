// POST /agent/v1/push: an agent's samples and machine facts.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "ingress/facts.hpp"
#include "ingress/ingress.hpp"
#include "ingress/wire.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/results/samples.hpp"

namespace kestrane::ingress {

namespace {

using namespace std::chrono_literals;

// Samples are kept when timed within [now - 7 days, now + 5 minutes].
constexpr auto kSampleLate = std::chrono::hours(24 * 7);
constexpr auto kSampleEarly = 5min;
// The interval an agent that names none is taken to read at, as its record keeps it.
constexpr int kDefaultInterval = 15;

struct pushReq {
  std::string version;
  int interval = 0;
  nlohmann::json info;  // null when none was sent
  std::vector<store::Sample> samples;
};

// The JSON type a value's text starts with, for the messages.
std::string_view typeOf(std::string_view text) {
  if (text.empty()) return "nothing";
  switch (text.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

base::Result<std::vector<store::Sample>> readSamples(std::string_view list) {
  std::vector<store::Sample> out;
  if (list == "null") return out;
  auto items = base::json_elements(list);
  if (!items) {
    return base::fail(base::ErrKind::invalid,
                      "samples: a list is expected, not " + std::string(typeOf(list)));
  }
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string_view item = (*items)[i];
    if (item == "null") {
      out.emplace_back();  // untimed: counted as dropped
      continue;
    }
    auto sample = store::UnmarshalSample(item);
    if (!sample) {
      std::string_view why = sample.error().message();
      if (why.starts_with("sample: ")) why.remove_prefix(8);
      return base::fail(base::ErrKind::invalid,
                        "samples[" + std::to_string(i) + "]: " + std::string(why));
    }
    if (auto bounded = store::BoundSample(*sample); !bounded) {
      return base::fail(base::ErrKind::invalid,
                        "samples[" + std::to_string(i) + "]: " + bounded.error().message());
    }
    out.push_back(std::move(*sample));
  }
  return out;
}

// The body is taken apart without building the samples' list as one JSON value: each sample
// is read from its own text, which keeps its "extra" exactly as the agent wrote it.
base::Result<pushReq> readPush(std::string_view body) {
  auto text = firstValue(body, kPushLimit);
  if (!text) return base::fail(text.error());
  pushReq req;
  if (*text == "null") return req;
  auto members = base::json_members(*text);
  if (!members) {
    return base::fail(base::ErrKind::invalid,
                      "a JSON object is expected, not " + std::string(typeOf(*text)));
  }
  // The small members are read as one object of their own.
  nlohmann::json head = nlohmann::json::object();
  for (const char* key : {"version", "interval", "info"}) {
    if (auto it = members->find(key); it != members->end()) {
      head[key] = nlohmann::json::parse(it->second, nullptr, false);
    }
  }
  base::Result<void> r = member(head, "version", req.version);
  if (r) r = member(head, "interval", req.interval);
  if (r) r = objectMember(head, "info", req.info);
  if (!r) return base::fail(r.error());
  if (auto it = members->find("samples"); it != members->end()) {
    auto samples = readSamples(it->second);
    if (!samples) return base::fail(samples.error());
    req.samples = std::move(*samples);
  }
  return req;
}

}  // namespace

void Server::push(http::Request& r, http::ResponseWriter& w) {
  auto agent = authenticate(st_, r, w);
  if (!agent) return;
  auto req = readPush(r.body());
  if (!req) return refuse(w, 400, "bad JSON: " + req.error().message());

  // One reading of the clock serves the agent's record, the events and the sample window.
  const base::Time now = base::now(Now);
  const std::string from = http::client_address(r);
  if (auto touched = store::TouchAgent(st_, agent->ID, req->version, from, req->interval, now);
      !touched) {
    return refuseStore(w, 500, touched.error());
  }
  if (!req->info.is_null()) {
    if (auto valid = store::AgentInfoValid(req->info); !valid) {
      return refuse(w, 400, valid.error().message());
    }
    takeFacts(*agent, req->info, now);
  }
  // Counted after the agent's record and facts, so an oversized push still refreshes them.
  if (req->samples.size() > kMaxSamples) {
    return refuse(w, 400, "too many samples in one push (5000 at most)");
  }

  std::vector<store::Sample>& samples = req->samples;
  const std::size_t pushed = samples.size();
  const base::Time earliest = now - kSampleLate;
  const base::Time latest = now + kSampleEarly;
  std::erase_if(samples, [&](const store::Sample& s) {
    return base::is_zero(s.TS) || s.TS > latest || s.TS < earliest;
  });
  std::int64_t stored = static_cast<std::int64_t>(samples.size());
  if (!samples.empty()) {
    // Samples past what the host may store for their hour are refused by the store; the
    // closest two readings may come is set by the interval the agent reads at.
    const store::HourBudget budget = store::agentHourBudget(
        std::chrono::seconds(req->interval > 0 ? req->interval : kDefaultInterval));
    auto refused = store::AddSamples(st_, agent->Host, samples, &budget);
    if (!refused) return refuseStore(w, 500, refused.error());
    stored -= *refused;
    if (*refused > 0) tellRefused(agent->Host, *refused, req->interval, now);
  }
  answer(w, 200,
         base::JsonObject()
             .num("dropped", static_cast<std::int64_t>(pushed) - stored)
             .num("stored", stored));
}

std::string Server::changeToTell(const store::Agent& agent, const nlohmann::json& facts,
                                 const std::string& difference, base::Time now) {
  std::lock_guard lock(toldMu_);
  auto it = told_.find(agent.Host);
  if (it == told_.end()) {
    if (difference.empty()) return {};
    told_.emplace(agent.Host, told{now, comparedFacts(facts)});
    return difference;
  }
  std::string change = factsDifference(it->second.facts, facts);
  if (change.empty() || now - it->second.at < kChangedEvery) return {};
  it->second = told{now, comparedFacts(facts)};
  return change;
}

bool Server::dueToTell(std::unordered_map<std::int64_t, base::Time>& lastTold, std::int64_t host,
                       base::Time now) {
  std::lock_guard lock(toldMu_);
  auto [it, fresh] = lastTold.try_emplace(host, now);
  if (fresh) return true;
  if (now - it->second < kChangedEvery) return false;
  it->second = now;
  return true;
}

void Server::tellRefused(std::int64_t host, std::int64_t refused, int interval, base::Time now) {
  std::int64_t since = 0;
  std::int64_t total = 0;
  {
    std::lock_guard lock(toldMu_);
    auto& held = refused_[host];
    held.count += refused;
    held.total += refused;
    if (!base::is_zero(held.at) && now - held.at < kChangedEvery) return;
    held.at = now;
    since = std::exchange(held.count, 0);
    total = held.total;
  }
  // The operator's record of readings the host's budget kept out, once per kChangedEvery with
  // what was refused since the last one.
  log_.warn("samples refused", {base::Attr("host", host), base::Attr("refused", since),
                                base::Attr("interval", interval), base::Attr("total", total)});
}

std::int64_t Server::refusedOf(std::int64_t host) {
  std::lock_guard lock(toldMu_);
  auto it = refused_.find(host);
  return it == refused_.end() ? 0 : it->second.total;
}

void Server::takeFacts(const store::Agent& agent, const nlohmann::json& facts, base::Time now) {
  const std::string difference = factsDifference(agent.Info, facts);
  if (const std::string change = changeToTell(agent, facts, difference, now); !change.empty()) {
    store::Event ev;
    ev.TS = now;
    ev.Kind = "host.changed";
    ev.SubjectKind = "host";
    ev.SubjectID = agent.Host;
    ev.Severity = "info";
    ev.Actor = "agent";
    ev.Summary = "the machine changed: " + change;
    (void)store::AddEvent(st_, ev);  // the facts are taken without their event
  }
  (void)store::SetAgentInfo(st_, agent.ID, facts);  // the next push reports them again
  if (OnMachineChanged && machineChanged(agent.Info, facts, difference)) {
    OnMachineChanged(agent.Host);
  }
  adoptAddresses(agent, facts, now);
}

void Server::adoptAddresses(const store::Agent& agent, const nlohmann::json& facts,
                            base::Time now) {
  const std::vector<std::string> candidates = publicAddresses(facts);
  if (candidates.empty()) return;
  auto host = store::HostByID(st_, store::Global(), agent.Host);
  if (!host) return;
  std::vector<std::string> undeclared;
  for (const auto& a : candidates) {
    if (std::find(host->Addresses.begin(), host->Addresses.end(), a) == host->Addresses.end()) {
      undeclared.push_back(a);
    }
  }
  if (undeclared.empty()) return;
  if (!host->Addresses.empty()) {
    // Told again while pushes still show them, once per kChangedEvery: the declaration is the
    // operator's, and an agent pushing every few seconds would otherwise add an event each time.
    if (!dueToTell(addressTold_, agent.Host, now)) return;
    store::Event ev;
    ev.TS = now;
    ev.Kind = "host.address";
    ev.SubjectKind = "host";
    ev.SubjectID = agent.Host;
    ev.Severity = "info";
    ev.Actor = "agent";
    // The list is the agent's: cut like every other text a peer sends.
    ev.Summary = "the machine answers on " + base::cut_text(base::join(undeclared, ", ")) +
                 ", which is not declared here";
    (void)store::AddEvent(st_, ev);  // a lost note changes nothing
    return;
  }
  std::vector<std::string> adopted = candidates;
  std::sort(adopted.begin(), adopted.end());
  host->Addresses = std::move(adopted);
  if (auto put = store::PutHost(st_, store::Global(), *host, now); !put) {
    log_.error("host addresses", {base::Attr("host", host->Name), base::Attr("err", put.error())});
  }
}

}  // namespace kestrane::ingress
