/*
 * Turns alerting records into ordered JSON values, one function per record type, each filling its
 * object from top to bottom. J keeps insertion order, so moving an assignment changes the order of
 * the output's keys. Plain assignments write their key whatever the value, while the _if helpers
 * leave a zero or empty one out.
 */
#include "store/json/alerting_json.hpp"

#include "store/json/json_fields.hpp"

namespace kestrane::store {

using namespace json_fields;

J to_json(const MaintenanceWindow& w) {
  J j;
  j["id"] = w.ID;
  id_if(j, "owner", w.Owner);
  j["scope_kind"] = w.ScopeKind;
  id_if(j, "scope_ref", w.ScopeRef);
  j["from"] = when(w.From);
  time_if(j, "to", w.To);
  text_if(j, "condition", w.Condition);
  text_if(j, "recurrence", w.Recurrence);
  j["mode"] = w.Mode;
  j["declared_by"] = w.DeclaredBy;
  text_if(j, "title", w.Title);
  text_if(j, "note", w.Note);
  j["created"] = when(w.Created);
  time_if(j, "closed", w.Closed);
  // Written only when true, so a reader takes a missing key as false.
  if (w.Public) j["public"] = true;
  return j;
}

J to_json(const Subscription& s) {
  J j;
  j["id"] = s.ID;
  j["user"] = s.User;
  j["subject_kind"] = s.SubjectKind;
  id_if(j, "subject_ref", s.SubjectRef);
  j["channel"] = s.Channel;
  j["min_severity"] = s.MinSeverity;
  j["created"] = when(s.Created);
  return j;
}

J to_json(const AlertRule& r) {
  J j;
  j["scope_kind"] = r.ScopeKind;
  j["scope_ref"] = r.ScopeRef;
  // J() is null, and a set but empty value is still written as itself, so the two stay apart in
  // the output.
  j["channels"] = r.Channels ? J(*r.Channels) : J();
  if (r.Importance.empty()) {
    j["importance"] = nullptr;
  } else {
    J imp = J::object();
    for (const auto& [k, v] : r.Importance) imp[k] = v;
    j["importance"] = std::move(imp);
  }
  text_if(j, "note", r.Note);
  time_if(j, "updated", r.Updated);
  return j;
}

J to_json(const Recipient& r) {
  J j;
  j["customer"] = r.Customer;
  j["name"] = r.Name;
  j["kind"] = r.Kind;
  j["email"] = r.Email;
  return j;
}

J to_json(const Announcement& a) {
  J j;
  j["id"] = a.ID;
  j["created"] = when(a.Created);
  j["created_by"] = a.CreatedBy;
  j["subject"] = a.Subject;
  j["body"] = a.Body;
  j["audience"] = a.Audience;
  id_if(j, "window", a.Window);
  // These three counts stay in the output at 0, unlike the optional fields around them.
  j["total"] = a.Total;
  j["sent"] = a.Sent;
  j["failed"] = a.Failed;
  time_if(j, "finished", a.Finished);
  return j;
}

}  // namespace kestrane::store
