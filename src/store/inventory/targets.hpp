// Targets: what a check observes, one check kind with one parameter set, stored once under
// its unique key (the kind, a colon and the canonical JSON of the parameters, built by the
// checks; the store never checks it). A target belongs to one owner: the operators' estate
// keeps the checks' key as it is, a customer's target carries the customer in its stored key
// (OwnedKey), and the operators' target watching a customer's site carries that site's
// customer, so that one check of the operators never concerns two customers. Monitors share a
// target only when their parameters give the same key and their owner (and, for the
// operators', their site's customer) is the same; results, the check row and incidents hang on
// the target, so nothing one owner's check learns is read, held or acknowledged through another
// owner's monitor.
//
// Targets are made on demand by the monitor writes (monitors.hpp) and never removed by them.
// Reads apply the actor's target set. All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

struct Target {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Key;
  // The parameters as JSON object text; "" and "{}" both mean none (reads give "{}").
  std::string Params;
  // The host whose own check this is (budget bucket, address-guard exemption); 0 = none.
  std::int64_t OwnerHost = 0;
  base::Time Created{};
};

// Of the given target ids, those whose past the actor reads though it sees no monitor of them:
// a target's results, check and incidents were written for the side its stored key names (its
// owner, or the customer whose site the operators' check watched), and that side keeps
// reading them after the monitors moved away (a site handed over, a monitor given to another
// owner). Empty for a global actor, which sees every target anyway.
base::Result<std::vector<std::int64_t>> PastSideTargets(Store& s, const Scope& actor,
                                                        std::span<const std::int64_t> ids);
// The target with that id within the actor's targets (its own, or its side's past);
// "target #<id>: not found".
base::Result<Target> TargetByID(Store& s, const Scope& actor, std::int64_t id);
// The targets of those ids within the actor's targets, by id, in one read.
base::Result<std::map<std::int64_t, Target>> TargetsByID(Store& s, const Scope& actor,
                                                         std::span<const std::int64_t> ids);
// Every target within the actor's targets, by id (one read where a caller needs many).
base::Result<std::vector<Target>> Targets(Store& s, const Scope& actor);
// The target with that key within the actor's targets; "target <key>: not found".
base::Result<Target> TargetByKey(Store& s, const Scope& actor, std::string_view key);

// Replaces a target's parameters (JSON object text) without recomputing its key. Needs the
// write flag and a global actor; an unknown id changes nothing and is no error.
base::Result<void> UpdateTargetParams(Store& s, const Scope& actor, std::int64_t id,
                                      std::string_view params);

// The stored key of the target that watches the checks' key `key` for `owner` (a customer
// id; 0 for the operators). The operators' key carries `siteCustomer`, the customer of the
// site their monitor watches, when there is one; otherwise it stays the checks' own.
std::string OwnedKey(std::string_view key, std::int64_t owner, std::int64_t siteCustomer = 0);
// The owner a stored key names: the customer of OwnedKey, 0 for the operators' keys.
std::int64_t KeyOwner(std::string_view stored);
// The customer whose site an operators' stored key watches, 0 for none (and for a customer's).
std::int64_t KeySiteCustomer(std::string_view stored);
// The checks' key inside a stored key (the stored key without its owner or site's customer).
std::string_view BaseKey(std::string_view stored);

// Inside a main-file write: the customer of a site (0 for none, and for site 0).
base::Result<std::int64_t> siteCustomerTx(platform::sqlite::Tx& tx, std::int64_t site);
// Inside a main-file write: the id of the target with the checks' key t.Key that a monitor of
// `owner` on `site` (0 for none) watches, made from t's kind, parameters and owner host when
// there is none yet. An existing target keeps its stored parameters and owner host. A failed
// insert is mapped under "target <key>".
base::Result<std::int64_t> ensureTargetTx(platform::sqlite::Tx& tx, const Target& t,
                                          std::int64_t owner, std::int64_t site, base::Time now);

// The select list of a target read (`id, kind, key, params, owner_host, created` over the
// given table alias); scanTarget reads it starting at column `first`.
std::string targetColumns(std::string_view alias);
Target scanTarget(const platform::sqlite::Row& r, int first = 0);

// The stored text of a JSON object column ("{}" when empty); ErrKind::invalid when the text
// is not a JSON object.
base::Result<std::string> objectText(std::string_view json);
// A JSON object column read back: the text as stored, "{}" when empty or not an object.
std::string readObject(std::string_view column);

}  // namespace kestrane::store
