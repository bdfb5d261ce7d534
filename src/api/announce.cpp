// The announcement routes: who a customers mail would reach, the mail itself (stored with one
// pending mail per recipient, then handed to the engine's mailer by a wake-up that never
// blocks), and the past runs. They exist for administrators only: to anybody else they answer
// exactly as a path the router does not know.
#include <nlohmann/json.hpp>

#include "api/alerting_admin.hpp"
#include "api/decl_fields.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "store/alerting/announcements.hpp"
#include "store/json/alerting_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kAnnounceDecl[] = {
    {"subject", Type::string},
    {"body", Type::string},
    {"host", Type::string},
    {"window", Type::integer},
};

constexpr int kAnnounceRuns = 50;

void unknownPath(http::ResponseWriter& w) { http::error(w, "404 page not found", 404); }

JSON recipientList(const std::vector<store::Recipient>& list) {
  JSON out = JSON::array();
  for (const auto& r : list) out.push_back(store::to_json(r));
  return out;
}

}  // namespace

void Server::announceRecipients(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!administrator(a)) return unknownPath(w);
  const std::string host(base::trim(r.query_value("host")));
  auto list = store::AnnounceRecipients(st_, host);
  if (!list) return fail(w, list.error());
  json(w, 200, JSON{{"recipients", recipientList(*list)}, {"total", list->size()}});
}

void Server::announce(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!administrator(a)) return unknownPath(w);
  auto body = decode(r, kAnnounceDecl);
  if (!body) return fail(w, body.error());
  std::string subject, text, host;
  store::Announcement ann;
  for (auto taken : {decl::take(*body, "subject", subject), decl::take(*body, "body", text),
                     decl::take(*body, "host", host), decl::take(*body, "window", ann.Window)}) {
    if (!taken) return fail(w, taken.error());
  }
  ann.Subject = std::string(base::trim(subject));
  ann.Body = std::string(base::trim(text));
  if (ann.Subject.empty() || ann.Body.empty()) {
    return http::error(w, "subject and body are required", 400);
  }
  // The relay as the mailer will see it: the saved settings over the file.
  if (!eng_.MailConfig().Configured()) {
    return http::error(w, "no mail relay configured (Settings › Mail)", 400);
  }
  ann.Audience = std::string(base::trim(host));
  auto recipients = store::AnnounceRecipients(st_, ann.Audience);
  if (!recipients) return fail(w, recipients.error());
  if (recipients->empty()) return http::error(w, "nobody to send to", 400);
  if (ann.Audience.empty()) ann.Audience = "all";
  ann.CreatedBy = a.Name;
  auto stored = store::CreateAnnouncement(st_, ann, *recipients, now());
  if (!stored) return fail(w, stored.error());
  audit(a, "announce.create", "announcement", stored->ID,
        {{"subject", stored->Subject},
         {"recipients", recipients->size()},
         {"audience", stored->Audience}});
  eng_.KickAnnouncer();
  json(w, 200, JSON{{"announcement", store::to_json(*stored)}});
}

void Server::announceRuns(http::ResponseWriter& w, http::Request&, const Actor& a) {
  if (!administrator(a)) return unknownPath(w);
  auto runs = store::Announcements(st_, kAnnounceRuns);
  if (!runs) return fail(w, runs.error());
  JSON out = JSON::array();
  for (const auto& run : *runs) out.push_back(store::to_json(run));
  json(w, 200, JSON{{"runs", std::move(out)}});
}

}  // namespace kestrane::api
