#include "store/json/history_json.hpp"

#include <string>
#include <string_view>

#include "base/time.hpp"
#include "base/zone.hpp"
#include "store/json/json_fields.hpp"

namespace kestrane::store {

namespace {

using namespace json_fields;
// A stored JSON text as a value; nothing when it is empty or does not parse.
void raw_if(J& j, const char* key, std::string_view text) {
  if (text.empty()) return;
  J v = J::parse(text, nullptr, false);
  if (!v.is_discarded()) j[key] = std::move(v);
}

}  // namespace

J to_json(const Incident& i) {
  J j;
  j["id"] = i.ID;
  j["target"] = i.Target;
  j["opened"] = when(i.Opened);
  time_if(j, "confirmed", i.Confirmed);
  time_if(j, "resolved", i.Resolved);
  j["severity"] = i.Severity;
  text_if(j, "cause", i.Cause);
  text_if(j, "summary", i.Summary);
  id_if(j, "parent", i.Parent);
  text_if(j, "acked_by", i.AckedBy);
  time_if(j, "acked_at", i.AckedAt);
  text_if(j, "ack_note", i.AckNote);
  // The check owner's side's acknowledgement, beside the reader's own: read by the operators'
  // side (its maker and note by the estate alone), never by a customer's reader, whose own
  // side's is the one above.
  if (i.ownerAcked()) {
    J own;
    text_if(own, "by", i.OwnerAckedBy);
    time_if(own, "at", i.OwnerAckedAt);
    text_if(own, "note", i.OwnerAckNote);
    j["customer_ack"] = std::move(own);
  }
  text_if(j, "nature", i.Nature);
  return j;
}

J to_json(const Evidence& e) {
  J j;
  j["id"] = e.ID;
  j["incident"] = e.Incident;
  j["result_ts"] = when(e.ResultTS);
  j["family"] = e.Family;
  j["kind"] = e.Kind;
  j["encoding"] = e.Encoding;
  j["size"] = e.Size;
  return j;
}

J to_json(const Event& e) {
  J j;
  j["id"] = e.ID;
  j["ts"] = when(e.TS);
  j["kind"] = e.Kind;
  text_if(j, "subject_kind", e.SubjectKind);
  id_if(j, "subject_id", e.SubjectID);
  j["severity"] = e.Severity;
  j["summary"] = e.Summary;
  raw_if(j, "data", e.Data == "{}" ? std::string_view() : std::string_view(e.Data));
  text_if(j, "actor", e.Actor);
  j["notified"] = e.Notified;
  if (e.Target > 0) j["target"] = e.Target;  // the check that wrote it
  return j;
}

J to_json(const EventKind& k) {
  J j;
  j["kind"] = k.Kind;
  j["n"] = k.N;
  // The storage page reads these as local times: written with the server's offset.
  if (!base::is_zero(k.Oldest)) j["oldest"] = base::json_time_local(k.Oldest);
  if (!base::is_zero(k.Newest)) j["newest"] = base::json_time_local(k.Newest);
  return j;
}

J to_json(const Alert& a) {
  J j;
  j["id"] = a.ID;
  j["ts"] = when(a.TS);
  id_if(j, "incident", a.Incident);
  id_if(j, "event", a.Event);
  id_if(j, "monitor", a.Monitor);
  j["channel"] = a.Channel;
  id_if(j, "policy", a.Policy);
  j["kind"] = a.Kind;
  j["outcome"] = a.Outcome;
  j["attempts"] = a.Attempts;
  text_if(j, "detail", a.Detail);
  return j;
}

J to_json(const AlertRow& a) {
  J j = to_json(static_cast<const Alert&>(a));
  text_if(j, "summary", a.Summary);
  id_if(j, "target", a.Target);
  return j;
}

J to_json(const Snapshot& s) {
  J j;
  j["id"] = s.ID;
  j["domain"] = s.Domain;
  j["kind"] = s.Kind;
  j["ts"] = when(s.TS);
  raw_if(j, "data", s.Data.empty() ? std::string_view("{}") : std::string_view(s.Data));
  id_if(j, "diff_from", s.DiffFrom);
  return j;
}

}  // namespace kestrane::store
