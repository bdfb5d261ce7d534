// Server agents and their join tokens (the main file's `agents` and `join_tokens` tables).
//
// An operator makes a join token ("ktj_" + 48 lower-case hex digits); an agent exchanges it
// once for its own credential ("kta_" + 48 hex digits) and authenticates every push with that.
// Neither secret is stored: the rows keep the lower-case hex SHA-256 of the whole secret, and
// the secret is handed to the caller exactly once. Enrolment checks the token and marks it
// used in one transaction of the main file's serialised write, so one token enrols at most
// one agent however many callers race for it.
//
// CreateJoinToken and Agents are the operators' (global scope); Enrol, AgentByCredential,
// TouchAgent, SetAgentInfo and AgentByHost take no actor: the agent endpoints and the engine
// call them for the system. All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

inline constexpr std::string_view kJoinTokenPrefix = "ktj_";
inline constexpr std::string_view kAgentCredentialPrefix = "kta_";
// The largest JSON text of machine facts an agent may report.
inline constexpr std::size_t kAgentInfoMax = 16384;

struct JoinToken {
  std::int64_t ID = 0;
  std::string Host{};   // the host name it is bound to (lower case), empty = any host
  std::string Label{};  // the operator's label
  base::Time Created{};
  base::Time Expires{};     // the last second at which it is accepted
  std::int64_t UsedBy = 0;  // the agent it enrolled, 0 = still available
};

struct Agent {
  std::int64_t ID = 0;
  std::int64_t Host = 0;
  std::string Version{};
  nlohmann::json Info = nlohmann::json::object();  // machine facts; empty when unreadable
  int Interval = 15;                               // seconds between samples
  base::Time Enrolled{};
  base::Time LastSeen{};  // zero = never
  std::string LastAddr{};
};

// A join token with its secret, which is shown this once and never stored.
struct JoinTokenMade {
  JoinToken token;
  std::string secret{};
};

// An enrolled agent with its credential, which is shown this once and never stored.
struct Enrolment {
  Agent agent;
  std::string credential{};
};

// prefix + 48 lower-case hex digits from 24 bytes of the secure random source.
base::Result<std::string> randomSecret(std::string_view prefix);

// Makes a join token valid from now for `validity` (24 hours when zero or less), bound to the
// host name lower(host) when it is not empty. Needs the write flag, then the global scope.
// Database failures under "join token".
base::Result<JoinTokenMade> CreateJoinToken(Store& s, const Scope& actor, std::string_view host,
                                            std::string_view label, base::Duration validity,
                                            base::Time now);

// Exchanges a join token for a credential: checks the token (unknown: "join token: not found";
// used: "join token: already used: forbidden"; past its expiry second: "join token: expired:
// forbidden"), takes the token's bound host name or else lower(host) ("enrol: a host name is
// required" when both are empty), creates the host (provider "agent") when no host has that
// name, replaces any earlier agent of the host, and marks the token used, all in one
// transaction: on any failure nothing is written and the token stays available.
base::Result<Enrolment> Enrol(Store& s, std::string_view join_token, std::string_view host,
                              std::string_view version, const nlohmann::json& info, base::Time now);

// The live agent whose credential this is; "agent: not found" otherwise.
base::Result<Agent> AgentByCredential(Store& s, std::string_view credential);
// The live agent of a host; "agent: not found" otherwise.
base::Result<Agent> AgentByHost(Store& s, std::int64_t host);
// Every live agent by host id; the global scope only (read-only is enough).
base::Result<std::vector<Agent>> Agents(Store& s, const Scope& actor);

// An agent's version is a short word ("2.4.1", "2.4.1-rc2+g1a2b3c4"), and the address a push
// came from at most an IPv6 address with its zone: both are cut to these many bytes at a
// character boundary ("…" marking the cut) before they are stored or told, so that an agent
// cannot make its record, the agents list or an event cost what its push does.
inline constexpr std::size_t kAgentVersionBytes = 64;
inline constexpr std::size_t kAgentAddrBytes = 64;
// The version as it is stored.
std::string AgentVersion(std::string_view version);

// Records a push: version, source address (both cut as above), interval (15 when zero or less)
// and last-seen time. An unknown id changes nothing and is no error.
base::Result<void> TouchAgent(Store& s, std::int64_t id, std::string_view version,
                              std::string_view addr, int interval, base::Time now);
// Replaces an agent's machine facts; an unknown id changes nothing and is no error.
base::Result<void> SetAgentInfo(Store& s, std::int64_t id, const nlohmann::json& info);

// Whether machine facts are small enough to store: their JSON text is at most
// kAgentInfoMax bytes, else "agent info: <n> bytes is not a host description".
base::Result<void> AgentInfoValid(const nlohmann::json& info);

// Reads one row of "id, host, version, info, interval, enrolled, last_seen, last_addr".
Agent scanAgent(const platform::sqlite::Row& r);

}  // namespace kestrane::store
