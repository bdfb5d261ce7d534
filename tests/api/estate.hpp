// A small estate on top of the API fixture: hosts, sites placed on them and monitors on
// targets of their own, for the tests of the read routes and the event stream.
#pragma once

#include "api/fixture.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::api::testing {

class EstateTest : public APITest {
 protected:
  std::int64_t host(const std::string& name) {
    store::Host h;
    h.Name = name;
    auto put = store::PutHost(*st, store::Global(), h, now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }
  std::int64_t site(const std::string& domain, const std::string& on) {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, on, "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  // A monitor of kind http on a target keyed by the name, on a site or pinned to a host.
  store::Monitor monitor(const std::string& name, std::int64_t on_site, std::int64_t on_host,
                         const std::string& kind = "http") {
    store::Target t;
    t.Kind = kind;
    t.Key = kind + ":" + name;
    t.Params = "{}";
    store::Monitor m;
    m.Name = name;
    m.Site = on_site;
    m.Host = on_host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : store::Monitor{};
  }
  Reply get(const std::string& tok, const std::string& path) {
    return call("GET", "/api/v1" + path, {{"Authorization", "Bearer " + tok}});
  }
};

}  // namespace kestrane::api::testing
