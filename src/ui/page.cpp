/*
 * Turns a page and the records it carries into the JSON tree the templates read. pageJSON builds
 * the root and calls scopeData and badgeData for its nested parts. targetData stands apart, for
 * code that puts a target into the page's Data.
 */
#include "ui/page.hpp"

#include <string_view>

#include "base/zone.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::ui {

using nlohmann::json;

json badgeData(const badge& b) {
  return json{{"Class", b.Class}, {"Text", b.Text}, {"Title", b.Title}};
}

json scopeData(const store::Scope& s) {
  json j = json(store::to_json(s));
  j["global"] = s.IsGlobal();
  return j;
}

json pageJSON(const page& p) {
  json j = json::object();
  j["Title"] = p.Title;
  j["Nav"] = p.Nav;
  j["Path"] = p.Path;
  j["User"] = json(store::to_json(p.User));
  j["Scope"] = scopeData(p.Scope);
  j["CSRF"] = p.CSRF;
  j["Version"] = p.Version;
  j["Now"] = base::is_zero(p.Now) ? std::string() : base::json_time_local(p.Now);
  j["Data"] = p.Data;
  j["Flash"] = p.Flash;
  j["Public"] = p.Public;
  j["Refresh"] = p.Refresh;
  j["Blind"] = p.Blind;
  j["BlindWhy"] = p.BlindWhy;
  j["Self"] = badgeData(p.Self);
  return j;
}

json targetData(const store::Target& t) {
  json j = json(store::to_json(t));
  if (auto it = j.find("params"); it != j.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end();) {
      if (std::string_view(p.key()).ends_with("_sealed")) {
        // erase returns the entry after the removed one, so the loop advances p itself only when
        // nothing was removed.
        p = it->erase(p);
      } else {
        ++p;
      }
    }
  }
  return j;
}

}  // namespace kestrane::ui
