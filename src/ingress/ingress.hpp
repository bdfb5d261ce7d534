// The agent ingress: the HTTP interface that server agents talk to, under "/agent/v1/".
//
// An agent enrols once with a single-use join token and receives a credential (POST enrol);
// afterwards it pushes batches of samples with its machine facts (POST push) and, on a hosting
// server, the control panel's inventory (POST inventory), each authenticated by that
// credential. The ingress keeps the agent's record current, files the samples in the host's
// metrics month files, notices when the machine changed, adopts the machine's public
// addresses for a host that declares none, and hands enrolments, machine changes and
// inventories to the engine through the three callbacks below.
//
// One Server exists per process. The start-up builds it (New), assigns the callbacks and Now,
// then mounts Handler() for "/agent/v1/"; nothing changes after that. Requests run on many
// threads at once: the server's only mutable state is what each host's last change event told
// (behind its own lock), the store serialises its own writes, and the callbacks run on the
// request's thread (the answer waits for them), so they must be safe to call from several
// threads.
//
// Answers are JSON objects with sorted keys, a final line feed, and <, > and & escaped;
// failures are {"error": message, "status": code}. No join token, credential or digest of
// either is logged, stored in an event or answered, save the new credential in the 201 of an
// enrolment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "inventory/inventory.hpp"
#include "platform/http/router.hpp"

namespace kestrane::store {
class Store;
struct Agent;
}  // namespace kestrane::store

namespace kestrane::ingress {

namespace http = platform::http;

// Bodies are read through these limits: an enrolment is small; a push or an inventory may be
// large but is bounded (a longer inventory is cut here, so that its decoding fails).
inline constexpr std::size_t kEnrolLimit = 64u << 10;
inline constexpr std::size_t kPushLimit = 8u << 20;
inline constexpr std::size_t kInventoryLimit = 8u << 20;
// The most samples one push may carry.
inline constexpr std::size_t kMaxSamples = 5000;

class Server {
 public:
  // Called after a successful enrolment with the host's name; the 201 waits for it.
  using EnrolFn = std::function<void(const std::string& host)>;
  // Called when a push shows that the machine changed, with the host's id.
  using MachineFn = std::function<void(std::int64_t host)>;
  // Called for a pushed inventory with the host's id and name; the 200 waits for it, and its
  // failure is answered 500.
  using InventoryFn = std::function<base::Result<void>(std::int64_t host, const std::string& name,
                                                       const inventory::Inventory& inv)>;

  // Use New; the store and the logger must outlive the server.
  Server(store::Store& st, base::Logger& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The clock (the system clock when empty), read once per enrolment and once per push.
  base::Clock Now;
  // Samples of the host that its hourly budget refused since the start.
  std::int64_t refusedOf(std::int64_t host);

  // Each may be left unset; an unset OnInventory answers inventories 503.
  EnrolFn OnEnrol;
  MachineFn OnMachineChanged;
  InventoryFn OnInventory;

  // The ingress's router with its three routes; mount it for "/agent/v1/". Another method on
  // one of the paths, or another path under the prefix, is answered by the router itself.
  const http::Router& Handler() const { return mux_; }

 private:
  void enrol(http::Request& r, http::ResponseWriter& w);
  void push(http::Request& r, http::ResponseWriter& w);
  void inventory(http::Request& r, http::ResponseWriter& w);
  // A push's machine facts: the change event, the stored facts, the recheck and the
  // adoption of the machine's public addresses.
  void takeFacts(const store::Agent& agent, const nlohmann::json& facts, base::Time now);
  void adoptAddresses(const store::Agent& agent, const nlohmann::json& facts, base::Time now);

  // The difference to tell in a host.changed event now, if any (see kChangedEvery).
  std::string changeToTell(const store::Agent& agent, const nlohmann::json& facts,
                           const std::string& difference, base::Time now);

  // Whether an event of a kind told per host (`lastTold`: when each host's last one was) may
  // be added now; notes the time when it may.
  bool dueToTell(std::unordered_map<std::int64_t, base::Time>& lastTold, std::int64_t host,
                 base::Time now);
  // Counts the samples a host's budget refused and logs them, at most once per kChangedEvery.
  void tellRefused(std::int64_t host, std::int64_t refused, int interval, base::Time now);

  store::Store& st_;
  base::Logger& log_;
  http::Router mux_;

  // What each host's last host.changed event told: when, and the compared facts as told.
  struct told {
    base::Time at{};
    nlohmann::json facts;
  };
  std::mutex toldMu_;
  std::unordered_map<std::int64_t, told> told_;  // guarded by toldMu_; one entry per host
  // Guarded by toldMu_, one entry per host: when its last host.address event was added, and its
  // refused samples (since the last log record, in all, and when that record was written).
  std::unordered_map<std::int64_t, base::Time> addressTold_;
  struct refusedSamples {
    std::int64_t count = 0;
    std::int64_t total = 0;
    base::Time at{};
  };
  std::unordered_map<std::int64_t, refusedSamples> refused_;
};

// An agent whose facts change on every push would add an event on every push: a host gets at
// most one host.changed event per kChangedEvery. Changes within it are folded into the next
// event, which tells the difference from the facts the last event told, so the final state is
// always told; an agent whose facts change every push so costs six small events an hour. The
// same holds for host.address, which is told again while pushes show undeclared addresses.
inline constexpr base::Duration kChangedEvery = std::chrono::minutes(10);

// The server over the store with its three routes; a null logger means the process's default
// logger.
std::unique_ptr<Server> New(store::Store& st, base::Logger* log);

}  // namespace kestrane::ingress
