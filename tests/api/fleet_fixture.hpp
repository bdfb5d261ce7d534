// The API fixture with what the fleet routes need around it: a site-preset discovery that
// finds nothing (no probe leaves the machine), tokens per scope, JSON requests and readers of
// the audit trail.
#pragma once

#include <string>
#include <vector>

#include "api/fixture.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::api::testing {

class FleetTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (HasFatalFailure()) return;
    cfg.checks.paired = "off";
    core().Fetch = [](const base::Context&, const std::string&) {
      return std::vector<std::string>{};
    };
    admin = token(store::Global(), "admin");
    reader = token(scope_of("global", {}, false), "reader");
  }

  // A request with the token and, when not empty, a JSON body.
  Reply ask(const std::string& tok, const std::string& method, const std::string& path,
            const std::string& body = "") {
    return call(method, "/api/v1" + path, {{"Authorization", "Bearer " + tok}}, body);
  }
  Reply as_admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return ask(admin, method, path, body);
  }

  std::int64_t hostID(const std::string& name, std::vector<std::string> addresses = {}) {
    store::Host h;
    h.Name = name;
    h.Addresses = std::move(addresses);
    auto put = store::PutHost(*st, store::Global(), h, now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }
  store::Site siteOn(const std::string& domain, const std::string& host = "",
                     const std::string& type = "") {
    store::Site s;
    s.Domain = domain;
    s.Type = type;
    auto put = store::PutSite(*st, store::Global(), s, host, "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site : store::Site{};
  }
  // A customer made by the operators; its id.
  std::int64_t customerID(const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // A site of that customer placed on the host; its id.
  std::int64_t customerSite(const std::string& domain, std::int64_t owner,
                            const std::string& host) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, host, "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  store::Site stored(const std::string& domain) {
    auto s = store::SiteByDomain(*st, store::Global(), domain);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : store::Site{};
  }
  std::vector<store::Monitor> monitorsOf(std::int64_t site) {
    store::MonitorFilter f;
    f.Site = site;
    auto m = store::Monitors(*st, store::Global(), f);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::vector<store::Monitor>{};
  }

  // The audit events recorded so far, newest first.
  std::vector<store::Event> audits() {
    store::EventFilter f;
    f.AuditOnly = true;
    auto evs = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(evs) << evs.error().message();
    return evs ? *evs : std::vector<store::Event>{};
  }

  std::string admin;
  std::string reader;
};

}  // namespace kestrane::api::testing
