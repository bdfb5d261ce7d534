/*
 * Fills a fresh record from JSON text by giving decode a map from each accepted key to a setter
 * bound to one field of that record. The setters write through references into the local p, so
 * decode runs to its end before finish passes p on. Adding a field to a record means adding its
 * entry here, since a key without one is refused.
 */
#include "checks/probe_codec.hpp"

#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/param_fields.hpp"

namespace kestrane::checks {

using json = nlohmann::json;

namespace {

using namespace fields;

// Drops the record when decoding failed, so a caller gets the error and not a half-filled record.
template <class T>
base::Result<T> finish(base::Result<void> r, T p) {
  if (!r) return std::unexpected(r.error());
  return p;
}

}  // namespace

// The parameter is called text_in because one named text would hide the setter maker text used in
// the map.
base::Result<TCPParams> DecodeTCPParams(std::string_view text_in) {
  TCPParams p;
  auto r = decode(text_in, {{"host", text("host", p.Host)},
                            {"port", integer("port", p.Port)},
                            {"family", integer("family", p.Family)},
                            {"banner", text("banner", p.Banner)},
                            {"closed", flag("closed", p.Closed)}});
  return finish(r, p);
}

base::Result<PingParams> DecodePingParams(std::string_view text_in) {
  PingParams p;
  // Only the type's range is checked here: a count of -1 passes, and Burst later replaces it with
  // 3.
  auto r = decode(text_in, {{"host", text("host", p.Host)},
                            {"family", integer("family", p.Family)},
                            {"count", integer("count", p.Count)},
                            {"gap", duration("gap", p.Gap)},
                            {"loss_warn", real("loss_warn", p.LossWarn)}});
  return finish(r, p);
}

base::Result<MySQLParams> DecodeMySQLParams(std::string_view text_in) {
  MySQLParams p;
  auto r = decode(text_in, {{"host", text("host", p.Host)},
                            {"port", integer("port", p.Port)},
                            {"user", text("user", p.User)},
                            {"database", text("database", p.Database)},
                            {"query", text("query", p.Query)},
                            {"family", integer("family", p.Family)},
                            {"password_sealed", text("password_sealed", p.PasswordSealed)}});
  return finish(r, p);
}

base::Result<RDAPParams> DecodeRDAPParams(std::string_view text_in) {
  RDAPParams p;
  auto r = decode(text_in, {{"domain", text("domain", p.Domain)}});
  return finish(r, p);
}

base::Result<SitemapParams> DecodeSitemapParams(std::string_view text_in) {
  SitemapParams p;
  auto r = decode(text_in, {{"domain", text("domain", p.Domain)}});
  return finish(r, p);
}

}  // namespace kestrane::checks
