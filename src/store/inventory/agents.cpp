/*
 * Two kinds of secret pass through this code: a one-time join token and the lasting credential it
 * is exchanged for. CreateJoinToken stores a token's hash. Enrol looks the token up by that hash,
 * settles the host, swaps the host's agent row and marks the token used, all inside one write.
 * Afterwards AgentByCredential hashes the presented credential and finds the agent row by it,
 * while TouchAgent and SetAgentInfo update that row by id. Plain secrets leave through return
 * values alone, so one that the caller loses cannot be read back from the tables.
 */
#include "store/inventory/agents.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::store {

namespace {

using base::ErrKind;
using base::Error;
using base::Result;
using nlohmann::json;

// Seconds. It equals the initial value of Agent::Interval in the header, so the two need to change
// together.
constexpr int kDefaultInterval = 15;
constexpr base::Duration kDefaultValidity = std::chrono::hours(24);

// The stored text of machine facts: "{}" for none; bytes that are not UTF-8 are replaced so
// that a report never fails to store.
std::string info_text(const json& info) {
  if (!info.is_object() || info.empty()) return "{}";
  try {
    // The replace handler puts U+FFFD in place of invalid bytes, where the default handler would
    // throw.
    return info.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

// The reading counterpart of info_text, applied by kAgentKit to the info column. Parsing without
// exceptions yields a discarded value on bad text, and that, like an array or a bare number,
// becomes an empty object. One unreadable row therefore cannot make a whole agent listing fail.
json info_of(std::string_view text) {
  if (text.empty()) return json::object();
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// Both the SELECT list and the row reader come from this table, so the column order agrees by
// construction. Add a column here and not in a query string.
constexpr auto kJoinTokenKit =
    kit::table(kit::col<&JoinToken::ID>("id"), kit::col<&JoinToken::Host>("host"),
               kit::col<&JoinToken::Label>("label"),
               kit::col<&JoinToken::Created>("created", kit::unix_seconds{}),
               kit::col<&JoinToken::Expires>("expires", kit::unix_seconds{}),
               kit::col<&JoinToken::UsedBy>("used_by"));

JoinToken scan_token(const Row& r) { return kJoinTokenKit.read(r); }

// The part of a token row that Enrol decides on. Its times stay raw unix seconds so that they
// compare directly with the current second.
struct TokenRow {
  std::int64_t id = 0;
  std::string host;
  std::int64_t expires = 0;
  std::int64_t used_by = 0;
};

// Finds or creates the host an enrolment names; its id.
// The host an enrolment binds its agent to. Only a token bound to a host by name may reach an
// existing one: a token made without a host would otherwise let whoever holds it replace any
// machine's agent by proposing that machine's name.
Result<std::int64_t> host_for_enrolment(Tx& tx, const std::string& name, bool bound,
                                        base::Time now) {
  const std::string what = "host " + name;
  auto found = tx.query("SELECT id FROM hosts WHERE name = ?", name).one<std::int64_t>();
  // A token with an empty host whose agent proposes the existing "web1" stops here, while a token
  // bound to "web1" goes on and gets that host's id. Nothing has been written yet at this point.
  if (found && !bound) {
    return base::fail(
        Error::Forbidden().wrap("join token: made without a host, it cannot enrol "
                                "the existing " +
                                what));
  }
  if (found) return *found;
  // Only no_rows means that the name is free. Any other failure must stop here, or a failed read
  // would lead to an insert.
  if (!found.error().is(ErrKind::no_rows)) return failAs(what, found);
  // The name rules apply to new hosts alone; an existing host was returned above without being
  // tested against them.
  if (auto ok = checkHostName(name); !ok) return base::fail(ok.error());
  auto ins = tx.exec(
      "INSERT INTO hosts (name, addresses, tags, template, provider, note, created) "
      "VALUES (?, '[]', '[]', '', 'agent', '', ?)",
      name, base::to_unix(now));
  if (!ins) return failAs(what, ins);
  return ins->last_id;
}

}  // namespace

namespace {

// Column list and reader of an agent row in one place, shared by select_agents and scanAgent.
// token_hash is left out, so an Agent never carries it.
constexpr auto kAgentKit = kit::table(kit::col<&Agent::ID>("id"), kit::col<&Agent::Host>("host"),
                                      kit::col<&Agent::Version>("version"),
                                      kit::col<&Agent::Info>("info", kit::text_as<info_of>{}),
                                      kit::col<&Agent::Interval>("interval"),
                                      kit::col<&Agent::Enrolled>("enrolled", kit::unix_seconds{}),
                                      kit::col<&Agent::LastSeen>("last_seen", kit::unix_seconds{}),
                                      kit::col<&Agent::LastAddr>("last_addr"));

std::string select_agents() { return std::string("SELECT ") + kAgentKit.list() + " FROM agents"; }

}  // namespace

Agent scanAgent(const Row& r) { return kAgentKit.read(r); }

// Each random byte gives two digits, so the prefix "ktj_" yields 4 + 48 = 52 characters. The
// prefix is part of what gets hashed, and a secret presented without it does not match.
Result<std::string> randomSecret(std::string_view prefix) {
  auto hex = platform::random_hex(24);
  if (!hex) return base::fail(hex.error());
  return std::string(prefix) + *hex;
}

Result<JoinTokenMade> CreateJoinToken(Store& s, const Scope& actor, std::string_view host,
                                      std::string_view label, base::Duration validity,
                                      base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  // The secret is made before the write begins, so a failing random source touches no table.
  auto secret = randomSecret(kJoinTokenPrefix);
  if (!secret) return base::fail(secret.error());
  if (validity <= base::Duration::zero()) validity = kDefaultValidity;
  const std::int64_t created = base::to_unix(now);
  // A validity beyond the clock's range ends at the clock's last instant instead of wrapping.
  const base::Duration room = base::Time::max() - now;
  // Stored in whole seconds: with now at second 1000 and a validity of zero, the default of 24
  // hours applies and expires becomes 1000 + 86400 = 87400.
  const std::int64_t expires = base::to_unix(now + std::min(validity, room));
  const std::string bound = lower(host);
  auto token = s.main().write([&](Tx& tx) -> Result<JoinToken> {
    // A token bound to a new name that no enrolment could create would never be used.
    if (!bound.empty()) {
      // A token may be bound to a host that does not exist yet, since Enrol creates it. The name
      // is therefore checked only when no such host is found, and a read failure is kept apart
      // from a missing row.
      auto known = tx.query("SELECT 1 FROM hosts WHERE name = ?", bound).one<std::int64_t>();
      if (!known && !known.error().is(ErrKind::no_rows)) return failAs("host " + bound, known);
      if (!known) {
        if (auto ok = checkHostName(bound); !ok) return base::fail(ok.error());
      }
    }
    auto ins = tx.exec(
        "INSERT INTO join_tokens (token_hash, host, label, created, expires) "
        "VALUES (?, ?, ?, ?, ?)",
        platform::sha256_hex(*secret), bound, label, created, expires);
    if (!ins) return failAs("join token", ins);
    // The row is read back, so the caller gets the id, the times cut to seconds and the used_by
    // value as the table holds them.
    return mapErr(
        "join token",
        tx.query("SELECT " + kJoinTokenKit.list() + " FROM join_tokens WHERE id = ?", ins->last_id)
            .one(scan_token));
  });
  if (!token) return base::fail(token.error());
  return JoinTokenMade{std::move(*token), std::move(*secret)};
}

Result<Enrolment> Enrol(Store& s, std::string_view join_token, std::string_view host,
                        std::string_view version, const json& info, base::Time now) {
  auto credential = randomSecret(kAgentCredentialPrefix);
  if (!credential) return base::fail(credential.error());
  // One reading of the clock serves the expiry test and both times of the new row, so enrolled and
  // last_seen start out equal.
  const std::int64_t at = base::to_unix(now);
  auto agent = s.main().write([&](Tx& tx) -> Result<Agent> {
    // This lookup and the update of used_by below must stay in the same write. Split apart, two
    // callers could both see used_by as 0 and both enrol.
    auto tok = tx.query("SELECT id, host, expires, used_by FROM join_tokens WHERE token_hash = ?",
                        platform::sha256_hex(join_token))
                   .one([](const Row& r) {
                     TokenRow t;
                     r.scan(t.id, t.host, t.expires, t.used_by);
                     return t;
                   });
    if (!tok) return failAs("join token", tok);
    // A token that is both used and expired reports "already used", because this test comes first.
    if (tok->used_by != 0) return base::fail(Error::Forbidden().wrap("join token: already used"));
    // The expiry second itself still counts: with expires at 1000, an enrolment at 1000 passes and
    // one at 1001 fails.
    if (tok->expires < at) return base::fail(Error::Forbidden().wrap("join token: expired"));

    // A bound token ignores the name the agent sends, so a machine cannot move the token to
    // another host.
    const std::string name = tok->host.empty() ? lower(host) : tok->host;
    if (name.empty()) return base::fail(base::ErrKind::invalid, "enrol: a host name is required");
    // The bound flag comes from the token row and not from the final name, which is non-empty in
    // either case by now.
    auto host_id = host_for_enrolment(tx, name, !tok->host.empty(), now);
    if (!host_id) return base::fail(host_id.error());

    // The old row goes first, archived or not, so the host ends up with a single agent. Its token
    // hash goes with it, and the earlier credential stops matching in AgentByCredential. If a
    // later step fails, the rollback brings the old agent back.
    if (auto del = tx.exec("DELETE FROM agents WHERE host = ?", *host_id); !del) {
      return base::fail(del.error());
    }
    auto ins = tx.exec(
        "INSERT INTO agents (host, token_hash, version, info, enrolled, last_seen) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        *host_id, platform::sha256_hex(*credential), AgentVersion(version), info_text(info), at,
        at);
    if (!ins) return failAs("agent", ins);
    // Storing the new agent's id is what spends the token: any non-zero used_by is refused above.
    if (auto up = tx.exec("UPDATE join_tokens SET used_by = ? WHERE id = ?", ins->last_id, tok->id);
        !up) {
      return base::fail(up.error());
    }
    return mapErr("agent",
                  tx.query(select_agents() + " WHERE id = ?", ins->last_id).one(scanAgent));
  });
  if (!agent) return base::fail(agent.error());
  return Enrolment{std::move(*agent), std::move(*credential)};
}

// The archived filter means that archiving an agent's row ends the use of its credential without
// deleting the row.
Result<Agent> AgentByCredential(Store& s, std::string_view credential) {
  return mapErr("agent", s.main()
                             .db()
                             .query(select_agents() + " WHERE token_hash = ? AND archived = 0",
                                    platform::sha256_hex(credential))
                             .one(scanAgent));
}

Result<Agent> AgentByHost(Store& s, std::int64_t host) {
  return mapErr("agent", s.main()
                             .db()
                             .query(select_agents() + " WHERE host = ? AND archived = 0", host)
                             .one(scanAgent));
}

Result<std::vector<Agent>> Agents(Store& s, const Scope& actor) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  return s.main().db().query(select_agents() + " WHERE archived = 0 ORDER BY host").all(scanAgent);
}

// Enrol and TouchAgent both store the version through this function, so the two writers apply the
// same limit.
std::string AgentVersion(std::string_view version) {
  return base::cut_text(version, kAgentVersionBytes);
}

// Machine facts are not part of this update; SetAgentInfo replaces them on its own, so a push can
// refresh last_seen without resending them.
Result<void> TouchAgent(Store& s, std::int64_t id, std::string_view version, std::string_view addr,
                        int interval, base::Time now) {
  if (interval <= 0) interval = kDefaultInterval;
  return done(s.main().writeOne(
      "UPDATE agents SET version = ?, last_addr = ?, interval = ?, last_seen = ? WHERE id = ?",
      AgentVersion(version), base::cut_text(addr, kAgentAddrBytes), interval, base::to_unix(now),
      id));
}

// Facts that are not an object are stored as "{}", which clears what was there before. The size
// limit belongs to AgentInfoValid and is not applied here.
Result<void> SetAgentInfo(Store& s, std::int64_t id, const json& info) {
  const std::string text = info_text(info);
  return done(s.main().writeOne("UPDATE agents SET info = ? WHERE id = ?", text, id));
}

Result<void> AgentInfoValid(const json& info) {
  std::string text;
  try {
    // This dump is strict and throws on bytes that are not UTF-8, so such facts are refused here
    // although info_text would store them with replacements. The shape is not tested: a small
    // array passes.
    text = info.dump();
  } catch (const std::exception& e) {
    return base::fail(ErrKind::invalid, std::string("agent info: ") + e.what());
  }
  if (text.size() <= kAgentInfoMax) return base::ok();
  return base::fail(ErrKind::invalid, "agent info: " + std::to_string(text.size()) +
                                          " bytes is not a host description");
}

}  // namespace kestrane::store
