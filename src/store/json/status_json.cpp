/*
 * Writes status pages, their sections and published incidents as ordered JSON, and reads
 * components, sections and affected entries back with checks. Each public reader hands its list to
 * each(), which calls a record reader per element; that one runs a chain of Members calls and ends
 * in result(). Sections nest the same path once more for their items. The place string grows along
 * the way, so an error points at the exact element, and the first failure ends the whole read
 * without a partial list.
 */
#include "store/json/status_json.hpp"

#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "store/json/json_fields.hpp"

namespace kestrane::store {

namespace {

using namespace json_fields;
using nlohmann::json;

void list_if(J& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Reads the members of one JSON object: null counts as absent, a value of another type fails,
// and with strict a key outside `keys` fails. Failures name `where`.
class Members {
 public:
  // Keeps a reference to the value, which must outlive this object; the readers below use it as a
  // temporary within one expression. A value that is not an object records an error here, and that
  // turns every later call in the chain into a no-op.
  Members(const json& v, std::string where, bool strict) : v_(v), where_(std::move(where)) {
    if (!v.is_object()) {
      err_ = here(std::string("an object is expected, not ") + v.type_name());
    }
    strict_ = strict;
  }

  // The object's keys must all be among these (only with strict).
  Members& only(std::initializer_list<std::string_view> keys) {
    // Looks at names alone, so with strict an unknown key fails even when its value is null.
    if (err_ || !strict_) return *this;
    for (const auto& [k, _] : v_.items()) {
      bool known = false;
      for (auto key : keys) known = known || key == k;
      if (!known) {
        err_ = here("unknown field " + base::quote(k));
        return *this;
      }
    }
    return *this;
  }

  // Leaves out untouched when the key is absent or null, so the record keeps its default. The
  // other typed readers do the same.
  Members& text(const char* key, std::string& out) {
    if (const json* m = member(key)) {
      if (!m->is_string()) return wrong(key, "a string");
      out = m->get<std::string>();
    }
    return *this;
  }
  Members& flag(const char* key, bool& out) {
    if (const json* m = member(key)) {
      if (!m->is_boolean()) return wrong(key, "a boolean");
      out = m->get<bool>();
    }
    return *this;
  }
  Members& id(const char* key, std::int64_t& out) {
    if (const json* m = member(key)) {
      // A number such as 3.0 is a float to the parser and is refused. The unsigned test stops
      // values that would turn negative in the conversion: 9223372036854775807 passes,
      // 9223372036854775808 does not.
      if (!m->is_number_integer() ||
          (m->is_number_unsigned() &&
           m->get<std::uint64_t>() >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return wrong(key, "an integer");
      }
      out = m->get<std::int64_t>();
    }
    return *this;
  }
  Members& texts(const char* key, std::vector<std::string>& out) {
    if (const json* m = member(key)) {
      if (!m->is_array()) return wrong(key, "a list of strings");
      // Collected aside and moved in at the end, so a bad element leaves out as it was. A null
      // element is refused too; null means absent only for a whole member.
      std::vector<std::string> items;
      for (const json& item : *m) {
        if (!item.is_string()) return wrong(key, "a list of strings");
        items.push_back(item.get<std::string>());
      }
      out = std::move(items);
    }
    return *this;
  }
  // Passes the member to read_list with its extended place: "[0]" and "items" become "[0].items",
  // and an empty place adds no dot.
  template <class T, class F>
  Members& list(const char* key, std::vector<T>& out, F read_list) {
    if (const json* m = member(key)) {
      auto items = read_list(*m, where_ + (where_.empty() ? "" : ".") + key);
      if (!items) {
        // Taken over as it is, because the nested reader has already put the full place in the
        // message.
        err_ = items.error();
        return *this;
      }
      out = std::move(*items);
    }
    return *this;
  }

  base::Result<void> result() const {
    if (err_) return base::fail(*err_);
    return base::ok();
  }

 private:
  // Every typed reader goes through here, and the error test makes the first failure stick: later
  // calls see no member and cannot overwrite it.
  const json* member(const char* key) const {
    if (err_) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Members& wrong(const char* key, std::string_view want) {
    err_ = here("field " + base::quote(key) + ": " + std::string(want) + " is expected");
    return *this;
  }
  base::Error here(std::string msg) const {
    return base::Error::Invalid().with_message(where_.empty() ? msg : where_ + ": " + msg);
  }

  const json& v_;
  std::string where_;
  bool strict_ = false;
  std::optional<base::Error> err_;
};

// Each element of a JSON list read by read_one(element, "<where>[i]").
template <class T, class F>
base::Result<std::vector<T>> each(const json& v, const std::string& where, F read_one) {
  // A null list is refused here, but a null member never gets this far, as Members::list skips it.
  if (!v.is_array()) {
    return base::fail(base::Error::Invalid().with_message(
        (where.empty() ? "" : where + ": ") + "a list is expected, not " + v.type_name()));
  }
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Indexes count from 0, so the third item of the first section is read at "[0].items[2]".
    auto item = read_one(v[i], where + "[" + std::to_string(i) + "]");
    if (!item) return base::fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

base::Result<StatusComponent> component(const json& v, const std::string& where, bool strict) {
  StatusComponent c;
  // No key is required: {} gives a default component. The names in only() have to match the calls
  // below it and the keys to_json writes, or strict reading would refuse the record's own output.
  auto r = Members(v, where, strict)
               .only({"kind", "ref", "label", "note", "hide", "hide_machines", "charts", "name"})
               .text("kind", c.Kind)
               .id("ref", c.Ref)
               .text("label", c.Label)
               .text("note", c.Note)
               .texts("hide", c.Hide)
               .flag("hide_machines", c.HideMachines)
               .texts("charts", c.Charts)
               .text("name", c.Name)
               .result();
  if (!r) return base::fail(r.error());
  return c;
}

base::Result<StatusSection> section(const json& v, const std::string& where, bool strict) {
  StatusSection s;
  auto r = Members(v, where, strict)
               .only({"title", "description", "items"})
               .text("title", s.Title)
               .text("description", s.Description)
               .list("items", s.Items,
                     [strict](const json& items, const std::string& at) {
                       // The element type is spelled out because it appears only in the return
                       // type of each() and cannot be deduced.
                       return each<StatusComponent>(
                           items, at, [strict](const json& one, const std::string& w) {
                             return component(one, w, strict);
                           });
                     })
               .result();
  if (!r) return base::fail(r.error());
  return s;
}

base::Result<Affected> affected(const json& v, const std::string& where, bool strict) {
  Affected a;
  auto r = Members(v, where, strict)
               .only({"kind", "ref"})
               .text("kind", a.Kind)
               .id("ref", a.Ref)
               .result();
  if (!r) return base::fail(r.error());
  return a;
}

}  // namespace

J to_json(const StatusComponent& c) {
  J j;
  j["kind"] = c.Kind;
  j["ref"] = c.Ref;
  text_if(j, "label", c.Label);
  text_if(j, "note", c.Note);
  list_if(j, "hide", c.Hide);
  if (c.HideMachines) j["hide_machines"] = true;
  list_if(j, "charts", c.Charts);
  text_if(j, "name", c.Name);
  return j;
}

J to_json(const StatusSection& s) {
  J j;
  j["title"] = s.Title;
  text_if(j, "description", s.Description);
  // Starts as an array because a default J is null, and a section without items has to be written
  // as [].
  J items = J::array();
  for (const auto& c : s.Items) items.push_back(to_json(c));
  j["items"] = std::move(items);
  return j;
}

J to_json(const StatusPage& p) {
  J j;
  j["id"] = p.ID;
  j["slug"] = p.Slug;
  j["title"] = p.Title;
  text_if(j, "description", p.Description);
  id_if(j, "owner", p.Owner);
  J sections = J::array();
  for (const auto& s : p.Sections) sections.push_back(to_json(s));
  j["sections"] = std::move(sections);
  j["refresh"] = p.Refresh;
  j["incident_days"] = p.IncidentDays;
  j["window_days"] = p.WindowDays;
  j["bar_hours"] = p.BarHours;
  j["created"] = when(p.Created);
  j["updated"] = when(p.Updated);
  return j;
}

J to_json(const Affected& a) {
  J j;
  j["kind"] = a.Kind;
  j["ref"] = a.Ref;
  return j;
}

J to_json(const IncidentUpdate& u) {
  J j;
  j["id"] = u.ID;
  j["incident"] = u.Incident;
  j["ts"] = when(u.TS);
  j["status"] = u.Status;
  text_if(j, "text", u.Text);
  text_if(j, "created_by", u.CreatedBy);
  return j;
}

J to_json(const PublishedIncident& p) {
  J j;
  j["id"] = p.ID;
  j["page"] = p.Page;
  id_if(j, "incident", p.Incident);
  j["title"] = p.Title;
  j["impact"] = p.Impact;
  j["status"] = p.Status;
  // Hides the reader function of the same name within this body. The key is always written, as []
  // when nothing is affected, whereas updates below are dropped when empty.
  J affected = J::array();
  for (const auto& a : p.Affected) affected.push_back(to_json(a));
  j["affected"] = std::move(affected);
  if (p.ShowNames) j["show_names"] = true;
  j["opened"] = when(p.Opened);
  time_if(j, "resolved", p.Resolved);
  j["updated"] = when(p.Updated);
  text_if(j, "created_by", p.CreatedBy);
  if (!p.Updates.empty()) {
    J updates = J::array();
    for (const auto& u : p.Updates) updates.push_back(to_json(u));
    j["updates"] = std::move(updates);
  }
  return j;
}

// The empty starting place makes messages begin with the element's index, such as "[1]".
base::Result<std::vector<StatusComponent>> componentsFromJSON(const json& v, bool strict) {
  return each<StatusComponent>(
      v, "", [strict](const json& one, const std::string& w) { return component(one, w, strict); });
}

base::Result<std::vector<StatusSection>> sectionsFromJSON(const json& v, bool strict) {
  return each<StatusSection>(
      v, "", [strict](const json& one, const std::string& w) { return section(one, w, strict); });
}

base::Result<std::vector<Affected>> affectedFromJSON(const json& v, bool strict) {
  return each<Affected>(
      v, "", [strict](const json& one, const std::string& w) { return affected(one, w, strict); });
}

}  // namespace kestrane::store
