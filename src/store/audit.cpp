#include "store/audit.hpp"

#include "store/columns.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;

// The JSON text of a value, or the empty text when it cannot be written (invalid UTF-8 is
// replaced rather than refused, so only a broken value ends up empty).
std::string encode(const nlohmann::json& data) {
  try {
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

Result<std::int64_t> AddEvent(Store& s, Event e) {
  if (base::is_zero(e.TS)) return base::fail("event: a time is required");
  if (e.Severity.empty()) e.Severity = "info";
  const std::string data = jsonText(RawJSON{e.Data});
  return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
    auto ins = tx.exec(
        "INSERT INTO events (ts, kind, subject_kind, subject_id, severity, summary, data, actor, "
        "notified) VALUES (?,?,?,?,?,?,?,?,?)",
        base::to_unix(e.TS), e.Kind, e.SubjectKind, e.SubjectID, e.Severity, e.Summary, data,
        e.Actor, e.Notified ? 1 : 0);
    if (!ins) return base::fail(mapErr("event", ins.error()));
    return ins->last_id;
  });
}

Result<void> Audit(Store& s, std::string_view actor, std::string_view action,
                   std::string_view subject_kind, std::int64_t subject_id,
                   const nlohmann::json& data, base::Time at) {
  Event e;
  e.TS = at;
  e.Kind = "audit";
  e.SubjectKind = std::string(subject_kind);
  e.SubjectID = subject_id;
  e.Summary = std::string(action);
  e.Data = encode(data);
  e.Actor = std::string(actor);
  auto id = AddEvent(s, std::move(e));
  if (!id) return base::fail(id.error());
  return base::ok();
}

}  // namespace kestrane::store
