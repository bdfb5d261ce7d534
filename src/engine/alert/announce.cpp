// The announcement mailer: one background task that sends the pending announcement mails one
// at a time, in the order they were created, paced by the configured mail rate, and records
// each outcome. It alone sends and records, so no mail is ever in two sends at once.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "store/alerting/announcements.hpp"
#include "store/history/events.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kAnnounceIdle = 30s;
constexpr auto kAnnounceSendLimit = 30s;
// The finished event is written only for one of the newest runs.
constexpr int kAnnounceRecent = 10;

// The pause after each mail: a minute shared by the mails of the rate (per minute).
base::Duration paceOf(std::int64_t rate) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::minutes(1)) /
         std::max<std::int64_t>(1, rate);
}

}  // namespace

void EngineImpl::KickAnnouncer() {
  {
    std::lock_guard lock(announceMu_);
    announceKick_ = true;
  }
  announceCv_.notify_all();
}

bool EngineImpl::announceIdle(const base::Context& ctx, base::Duration limit) {
  std::unique_lock lock(announceMu_);
  announceCv_.wait_for(lock, ctx.token(), limit, [this] { return announceKick_; });
  announceKick_ = false;
  return !ctx.done();
}

void EngineImpl::announcer(const base::Context& ctx) {
  while (!ctx.done()) {
    auto next = store::NextAnnouncementMail(st_);
    announceReads_.fetch_add(1);
    if (!next) {
      log_.error("announcer", {base::Attr("err", next.error())});
    } else if (*next) {
      if (!announceOne(ctx, **next)) return;
      // A kick does not shorten the pause: the rate holds however many runs are waiting.
      const base::Duration pause = paceOf(cfg_.MailRate());
      const bool ended = AnnouncePause ? AnnouncePause(ctx, pause) : ctx.sleep_for(pause);
      if (ended) return;
      continue;
    }
    if (!announceIdle(ctx, kAnnounceIdle)) return;
  }
}

bool EngineImpl::announceOne(const base::Context& ctx, const store::AnnouncementMail& mail) {
  auto sent = SendMail(ctx.with_timeout(kAnnounceSendLimit), {mail.Email}, mail.Subject, mail.Body);
  if (!sent && ctx.done()) {
    // The service is stopping: the mail is not counted as failed but stays pending, and goes
    // first after the next start. Had the relay already accepted it, that one mail arrives
    // twice.
    return false;
  }
  std::string failure;
  if (!sent) {
    failure = sent.error().message();
    log_.warn("announcement mail failed",
              {base::Attr("to", mail.Email), base::Attr("err", failure)});
  }
  auto finished = store::MarkAnnouncementMail(st_, mail.ID, failure, base::now(Now));
  if (!finished) {
    // The mail stays pending and is offered again.
    log_.error("announcer mark", {base::Attr("err", finished.error())});
    return true;
  }
  if (*finished) announceFinished(mail.Announcement);
  return true;
}

void EngineImpl::announceFinished(std::int64_t announcement) {
  auto recent = store::Announcements(st_, kAnnounceRecent);
  if (!recent) return;
  for (const auto& a : *recent) {
    if (a.ID != announcement) continue;
    store::Event ev;
    ev.TS = base::now(Now);
    ev.Kind = "announce.finished";
    ev.SubjectKind = "server";
    ev.SubjectID = 0;
    ev.Severity = "info";
    ev.Actor = "server";
    ev.Summary = fmt::format("announcement {} reached {} of {} recipients ({} failed)",
                             base::quote(a.Subject), a.Sent, a.Total, a.Failed);
    event(ev);
    return;
  }
}

}  // namespace kestrane::engine
