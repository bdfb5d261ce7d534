// The domains served on no machine (watched, paused, retired) and one customer's estate,
// which is the overview narrowed to that customer.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

std::string customerQuery(std::string_view raw_query, std::int64_t id) {
  // An undecodable query keeps nothing but the owner.
  http::Values q = http::parse_query(raw_query).value_or(http::Values{});
  q.set("owner", std::to_string(id));
  return http::encode_query(q);
}

void UI::domains(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  json watched = json::array();
  json paused = json::array();
  json retired = json::array();
  std::vector<store::Site> all;
  store::SiteFilter live;
  live.Tag = "unhosted";
  if (auto list = store::Sites(st_, user.Scope, live)) {
    for (auto& s : *list) {
      (s.Status == "paused" ? paused : watched).push_back(json(store::to_json(s)));
      all.push_back(std::move(s));
    }
  }
  store::SiteFilter gone;
  gone.ArchivedOnly = true;
  if (auto list = store::Sites(st_, user.Scope, gone)) {
    for (auto& s : *list) {
      retired.push_back(json(store::to_json(s)));
      all.push_back(std::move(s));
    }
  }
  json customers = json::object();
  if (auto list = store::Customers(st_, user.Scope, 0, "", false)) {
    for (const auto& c : *list) customers[std::to_string(c.ID)] = json(store::to_json(c));
  }
  // Machines named through the whole fleet: a scoped viewer still reads where its domain was.
  store::Scope fleet = store::Global();
  fleet.Write = true;
  json hosts = json::object();
  if (auto list = store::Hosts(st_, fleet, "", "", false)) {
    for (const auto& h : *list) hosts[std::to_string(h.ID)] = json(store::to_json(h));
  }
  json was = json::object();
  for (const auto& s : all) {
    auto places = store::Placements(st_, user.Scope, s.Domain);
    if (places && !places->empty())
      was[std::to_string(s.ID)] = json(store::to_json(places->front()));
  }
  page p;
  p.Title = "Domains served nowhere";
  p.Nav = "domains";
  p.Data = json{{"watched", std::move(watched)}, {"paused", std::move(paused)},
                {"retired", std::move(retired)}, {"customers", std::move(customers)},
                {"hosts", std::move(hosts)},     {"was", std::move(was)}};
  render(w, r, "domains", std::move(p));
}

void UI::customer(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  // The overview answers it, narrowed by "owner": it refuses a customer outside the viewer's
  // scope and reads an owner of 0 as no narrowing.
  http::Request fwd("GET", "/?" + customerQuery(r.raw_query(), pathID(r)));
  fwd.headers() = r.headers();
  fwd.set_client(r.client_ip(), r.client_port());
  fwd.set_client_address(http::client_address(r));
  fwd.set_proto(std::string(r.proto()));
  fwd.set_context(r.context());
  index(w, fwd, user);
}

}  // namespace kestrane::ui
