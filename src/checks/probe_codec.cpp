#include "checks/probe_codec.hpp"

#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace kestrane::checks {

using json = nlohmann::json;

namespace {

using Setter = std::function<base::Result<void>(const json&)>;

base::Result<void> bad(std::string_view key, std::string_view want) {
  return base::fail(base::ErrKind::invalid,
                    "parameter " + base::quote(key) + ": expected " + std::string(want));
}

Setter text(std::string_view key, std::string& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_string()) return bad(key, "a string");
    out = v.get<std::string>();
    return {};
  };
}

template <class T>
Setter integer(std::string_view key, T& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_number_integer()) return bad(key, "an integer");
    if (v.is_number_unsigned()
            ? v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())
            : (v.get<int64_t>() < std::numeric_limits<T>::min() ||
               v.get<int64_t>() > std::numeric_limits<T>::max())) {
      return bad(key, "an integer in range");
    }
    out = v.get<T>();
    return {};
  };
}

Setter duration(std::string_view key, base::Duration& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    int64_t ns = 0;
    if (auto r = integer(key, ns)(v); !r) return r;
    out = base::Duration(ns);
    return {};
  };
}

Setter real(std::string_view key, double& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_number()) return bad(key, "a number");
    out = v.get<double>();
    return {};
  };
}

Setter flag(std::string_view key, bool& out) {
  return [key, &out](const json& v) -> base::Result<void> {
    if (!v.is_boolean()) return bad(key, "true or false");
    out = v.get<bool>();
    return {};
  };
}

base::Result<void> decode(std::string_view text_in, const std::map<std::string, Setter>& fields) {
  json doc;
  try {
    doc = json::parse(text_in);
  } catch (const json::exception& e) {
    return base::fail(base::ErrKind::invalid, std::string("parameters: ") + e.what());
  }
  if (!doc.is_object()) return base::fail(base::ErrKind::invalid, "parameters: expected an object");
  for (const auto& [k, v] : doc.items()) {
    auto f = fields.find(k);
    if (f == fields.end()) {
      return base::fail(base::ErrKind::invalid, "parameters: unknown key " + base::quote(k));
    }
    if (v.is_null()) continue;
    if (auto r = f->second(v); !r) return r;
  }
  return {};
}

template <class T>
base::Result<T> finish(base::Result<void> r, T p) {
  if (!r) return std::unexpected(r.error());
  return p;
}

}  // namespace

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
