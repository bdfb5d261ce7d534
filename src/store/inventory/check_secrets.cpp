/*
 * Decides whether a reader may see the credentials in a check and puts kSecretSet in their place
 * when not. The reader's scope becomes a SecretsSide, the target id becomes an owner, and
 * SecretsSide::reads compares the two. The masking functions know nothing of readers and rewrite
 * whatever they get, so the decision has to come before them, as both ResultsForReader functions
 * arrange it. Parameters and stored keys share mask, while URLs in parameters, results and
 * redirect hops go through URLWithoutSecrets.
 */
#include "store/inventory/check_secrets.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using ojson = nlohmann::ordered_json;

// Parameters whose whole value is a credential, or may carry one (a request body may be a
// sign-in form).
constexpr std::string_view kSecretParams[] = {"body", "password", "password_sealed", "secret",
                                              "token"};

bool secret_param(std::string_view name) {
  return std::find(std::begin(kSecretParams), std::end(kSecretParams), name) !=
         std::end(kSecretParams);
}

// Edits the top-level members in place. Header names stay and only their values are replaced. A
// secret parameter holding an empty string stays empty, so the reader can tell unset from set,
// while a value of another type becomes kSecretSet.
void mask(ojson& params) {
  if (!params.is_object()) return;
  for (auto& [name, value] : params.items()) {
    if (name == "headers" && value.is_object()) {
      for (auto& [header, text] : value.items()) text = kSecretSet;
    } else if (name == "url" && value.is_string()) {
      value = URLWithoutSecrets(value.get<std::string>());
    } else if (secret_param(name) && !(value.is_string() && value.get<std::string>().empty())) {
      value = kSecretSet;
    }
  }
}

// Invalid UTF-8 is replaced instead of making the dump throw, so a badly encoded stored value
// cannot fail a read.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

// The URL with its user information ("user:password@") and its query replaced: a query is
// where a site's API key or token is most often passed.
std::string URLWithoutSecrets(std::string url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  if (const auto query = url.find('?', start); query != std::string::npos) {
    const auto fragment = url.find('#', query);
    const auto length = (fragment == std::string::npos ? url.size() : fragment) - query - 1;
    if (length > 0) url.replace(query + 1, length, kSecretSet);
  }
  // The authority ends at the first slash, question mark or hash, or at the end of the text, so an
  // @ in the path does not count. The last @ before that point is taken, because a password may
  // hold one itself: in u:a@b@h all of u:a@b is replaced.
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return url;
  return url.replace(start, at - start, kSecretSet);
}

bool SecretsSide::reads(std::int64_t owner) const {
  if (every) return true;
  if (owner == 0) return operators;
  return std::find(customers.begin(), customers.end(), owner) != customers.end();
}

base::Result<SecretsSide> SecretsSideOf(Store& s, const Scope& reader) {
  SecretsSide side;
  if (reader.IsGlobal()) {
    side.every = true;
  } else if (reader.Kind == kScopeHost) {
    side.operators = true;
  } else if (ActsForCustomers(reader)) {
    const clause tree = reader.customersSQL();
    auto ids = mapErr("customers", s.main().db().query(tree.text, tree.args).all<std::int64_t>());
    if (!ids) return base::fail(ids.error());
    side.customers = std::move(*ids);
  }
  return side;
}

base::Result<std::map<std::int64_t, std::int64_t>> CheckOwners(
    Store& s, std::span<const std::int64_t> targets) {
  std::map<std::int64_t, std::int64_t> out;
  if (targets.empty()) return out;
  // COALESCE makes a monitor without an owner give 0, so a NULL here means that no monitor names
  // the target. Active monitors sort before archived ones, then by lowest id: with monitor 5
  // archived and monitor 9 active, the owner of 9 is taken.
  auto rows = s.main()
                  .db()
                  .query(
                      "SELECT t.id, (SELECT COALESCE(owner, 0) FROM monitors WHERE target = t.id "
                      "ORDER BY archived <> 0, id LIMIT 1), t.key FROM targets t "
                      "WHERE t.id IN (SELECT value FROM json_each(?))",
                      jsonText(targets))
                  .each([&](const Row& r) {
                    // A target no monitor names any more: its key still says whose it was.
                    out[r.int64(0)] = r.is_null(1) ? KeyOwner(r.text_view(2)) : r.int64(1);
                  });
  if (!rows) return base::fail(rows.error().wrap("monitors"));
  return out;
}

base::Result<std::int64_t> CheckOwner(Store& s, std::int64_t target) {
  auto owners = CheckOwners(s, std::span<const std::int64_t>(&target, 1));
  if (!owners) return base::fail(owners.error());
  const auto it = owners->find(target);
  if (it == owners->end()) {
    return base::fail(Error::NotFound().wrap("target #" + std::to_string(target)));
  }
  return it->second;
}

base::Result<bool> ReadsSecrets(Store& s, const Scope& reader, std::int64_t target) {
  // A global reader is answered without a query, even for a target that does not exist; for the
  // others a missing target is an error, not false.
  if (reader.IsGlobal()) return true;
  auto side = SecretsSideOf(s, reader);
  if (!side) return base::fail(side.error());
  auto owner = CheckOwner(s, target);
  if (!owner) return base::fail(owner.error());
  return side->reads(*owner);
}

Target WithoutSecrets(Target t) {
  ojson params = ojson::parse(t.Params.empty() ? "{}" : t.Params, nullptr, false);
  // Parameters that do not parse to an object are shown as an empty one rather than passed on
  // unmasked.
  if (!params.is_object()) params = ojson::object();
  mask(params);
  t.Params = dump(params);
  t.Key = KeyWithoutSecrets(t.Key);
  return t;
}

std::string KeyWithoutSecrets(std::string_view key) {
  const std::string_view base = BaseKey(key);
  // BaseKey has to return a leading part of the key, since the mark is taken as whatever follows
  // that length. The first colon ends the kind; later ones belong to the JSON.
  const std::string_view mark = key.substr(base.size());
  const auto colon = base.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  ojson params = ojson::parse(base.substr(colon + 1), nullptr, false);
  if (!params.is_object()) return std::string(base.substr(0, colon));
  mask(params);
  return std::string(base.substr(0, colon + 1)) + dump(params) + std::string(mark);
}

namespace {

// The hops of a redirect chain, each with its URLs masked.
void mask_hops(ojson& extra) {
  if (!extra.is_object()) return;
  const auto hops = extra.find("hops");
  if (hops == extra.end() || !hops->is_array()) return;
  for (auto& hop : *hops) {
    if (!hop.is_object()) continue;
    for (const char* key : {"url", "to"}) {
      if (auto u = hop.find(key); u != hop.end() && u->is_string()) {
        *u = URLWithoutSecrets(u->get<std::string>());
      }
    }
  }
}

}  // namespace

checks::Result ResultWithoutSecrets(checks::Result r) {
  r.FinalURL = URLWithoutSecrets(std::move(r.FinalURL));
  // Extra facts without this name are kept byte for byte and cost no parse.
  if (r.Extra.find("\"hops\"") != std::string::npos) {
    ojson extra = ojson::parse(r.Extra, nullptr, false);
    if (extra.is_object()) {
      mask_hops(extra);
      r.Extra = dump(extra);
    } else {
      r.Extra.clear();  // hops that cannot be read are not shown unread
    }
  }
  return r;
}

void MaskResultJSON(ojson& result) {
  if (!result.is_object()) return;
  if (auto u = result.find("final_url"); u != result.end() && u->is_string()) {
    *u = URLWithoutSecrets(u->get<std::string>());
  }
  if (auto extra = result.find("extra"); extra != result.end()) mask_hops(*extra);
}

base::Result<std::vector<checks::Result>> ResultsForReader(Store& s, const Scope& reader,
                                                           std::int64_t target,
                                                           std::vector<checks::Result> rows) {
  if (rows.empty()) return rows;
  auto reads = ReadsSecrets(s, reader, target);
  // A failed lookup returns the error and no rows, so results do not leave unmasked because the
  // owner could not be read.
  if (!reads) return base::fail(reads.error());
  if (*reads) return rows;
  for (auto& r : rows) r = ResultWithoutSecrets(std::move(r));
  return rows;
}

// Works in place, with one side and one owner query for the whole map. On an error the rows are
// still unmasked, so the caller must check the result before using them.
base::Result<void> ResultsForReader(Store& s, const Scope& reader,
                                    std::map<std::int64_t, std::vector<checks::Result>>& byTarget) {
  if (reader.IsGlobal() || byTarget.empty()) return base::ok();
  auto side = SecretsSideOf(s, reader);
  if (!side) return base::fail(side.error());
  std::vector<std::int64_t> targets;
  targets.reserve(byTarget.size());
  for (const auto& [target, rows] : byTarget) targets.push_back(target);
  auto owners = CheckOwners(s, targets);
  if (!owners) return base::fail(owners.error());
  for (auto& [target, rows] : byTarget) {
    // A target whose owner cannot be told is read as another side's.
    const auto owner = owners->find(target);
    if (owner != owners->end() && side->reads(owner->second)) continue;
    for (auto& r : rows) r = ResultWithoutSecrets(std::move(r));
  }
  return base::ok();
}

}  // namespace kestrane::store
