// Helpers of the administration handlers: the scope fields of token and
// account bodies and the password rule.
#include "api/access.hpp"

#include "api/decl_fields.hpp"
#include "auth/password.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::api::access {

// Turns the scope part of a request body into a store scope, and a new password into a hash. Scope
// fields are read first and then resolved to ids through the store, where the first failed lookup
// ends the work. The length rule and the hashing are separate steps, so a caller checks the
// password before asking for its hash.
base::Result<ScopeFields> readScopeFields(const nlohmann::json& body) {
  ScopeFields f;
  bool write = false;
  if (auto ok = decl::all({decl::take(body, "scope", f.kind), decl::take(body, "hosts", f.hosts),
                           decl::take(body, "customers", f.customers),
                           decl::take(body, "sites", f.sites), decl::take(body, "write", write)});
      !ok) {
    return base::fail(ok.error());
  }
  // Keeps "not given" apart from false: {"write": false} sets false, while an empty body leaves
  // the optional unset.
  if (decl::value(body, "write")) f.write = write;
  decl::distinct(f.hosts);
  decl::distinct(f.customers);
  decl::distinct(f.sites);
  return f;
}

base::Result<store::Scope> lookupScope(store::Store& st, const store::Scope& actor,
                                       const ScopeFields& f, bool write, bool check_customers) {
  store::Scope sc;
  sc.Kind = f.kind.empty() ? std::string(store::kScopeGlobal) : f.kind;
  sc.Write = write;
  if (sc.Kind == store::kScopeHost) {
    // Only the list matching the kind is read; with kind "host", any sites or customers are
    // ignored.
    for (const auto& name : f.hosts) {
      auto h = store::HostByName(st, actor, name);
      if (!h) return base::fail(h.error());
      sc.Refs.push_back(h->ID);
    }
  } else if (sc.Kind == store::kScopeSite) {
    for (const auto& domain : f.sites) {
      auto s = store::SiteByDomain(st, actor, domain);
      if (!s) return base::fail(s.error());
      sc.Refs.push_back(s->ID);
    }
  } else if (sc.Kind == store::kScopeCustomer) {
    for (std::int64_t id : f.customers) {
      if (check_customers) {
        if (auto c = store::CustomerByID(st, actor, id); !c) return base::fail(c.error());
      }
      sc.Refs.push_back(id);
    }
  }
  return sc;
}

base::Result<void> checkPassword(std::string_view password) {
  // Counts bytes, so four two-byte letters already pass.
  if (password.size() < kMinPassword) {
    return base::fail(bad("a password is at least 8 characters"));
  }
  return base::ok();
}

void failHash(const Server& srv, platform::http::ResponseWriter& w, const base::Error& err) {
  if (!auth::HashBusy(err)) return srv.fail(w, err);
  // Set before srv.error, which answers the request.
  w.headers().set("Retry-After", "2");
  srv.error(w, 503, "password hashing is busy; try again shortly");
}

std::optional<std::string> hashFor(const Server& srv, platform::http::ResponseWriter& w,
                                   std::string_view password) {
  auto hash = auth::HashPassword(password);
  // An empty result means the response has been written, so the caller must return without
  // answering again.
  if (!hash) {
    failHash(srv, w, hash.error());
    return std::nullopt;
  }
  return std::move(*hash);
}

}  // namespace kestrane::api::access
