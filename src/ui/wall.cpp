// The wall (what is wrong right now, with the latest changes under it) and the activity page
// that holds the full-screen tape. Both only read; the page script keeps them live.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "store/history/events.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

constexpr int kWallEvents = 60;

}  // namespace

void UI::wall(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  auto sum = eng_.Summary(user.Scope, now());
  if (!sum) return http::error(w, sum.error().message(), 500);
  // The headline counts what nobody has in hand yet, and only the two site words it names:
  // an "unreachable" site is listed but is neither down nor degraded. A service a window
  // holds is the work being done: it counts as in maintenance, not as failing.
  int infra = 0, held = 0, down = 0, degraded = 0;
  const auto count = [&](const engine::SvcSummary& s) {
    if (s.Acked) return;
    ++(s.Held ? held : infra);
  };
  for (const auto& s : sum->Core) count(s);
  for (const auto& h : sum->Hosts) {
    for (const auto& s : h.Services) count(s);
    for (const auto& s : h.Wrong) {
      if (s.Status == "down") ++down;
      if (s.Status == "degraded") ++degraded;
    }
  }
  sum->InfraWrong = infra;
  sum->Down = down;
  sum->Degraded = degraded;

  store::EventFilter f;
  f.NoAudit = true;
  f.Limit = kWallEvents;
  std::vector<store::Event> events;
  if (auto list = store::Events(st_, user.Scope, f)) events = std::move(*list);
  json rows = json::array();
  std::vector<std::string> kinds;
  for (const auto& v : eventViews(user.Scope, events)) {
    rows.push_back(eventViewData(v));
    kinds.push_back(v.event.Kind);
  }
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());

  page p;
  p.Title = "Wall";
  p.Nav = "wall";
  json figures = json(engine::to_json(*sum));
  figures["infra_maint"] = held;
  p.Data = json{{"sum", std::move(figures)}, {"events", std::move(rows)}, {"kinds", kinds}};
  render(w, r, "wall", std::move(p));
}

void UI::activity(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  if (!user.Scope.IsGlobal()) return http::redirect(w, r.method(), "/wall", 302);
  page p;
  p.Title = "Activity";
  p.Nav = "wall";
  render(w, r, "activity", std::move(p));
}

}  // namespace kestrane::ui
