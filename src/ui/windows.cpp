// The maintenance windows, the announcement mail to the customers and the viewer's own
// account. Every page only reads; declaring, sending and changing go through the API from the
// page script.
#include "store/alerting/windows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/alerting/announcements.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/alerting_json.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Passed to store::Announcements as its limit, so the announce page asks for at most this many
// earlier mailings.
constexpr int kAnnounceRuns = 20;
// Windows on one page of the list: the operator's list grows with the customers.
constexpr int kWindowRows = 100;

// Turns a store read into the array a page's form picks from. A failed read gives the same empty
// array as a read with no rows, so one broken list leaves the rest of the page usable; a caller
// that must tell the two apart checks the result first, as announcePage does for its recipients.
template <class Row>
json winListData(const base::Result<std::vector<Row>>& rows) {
  json out = json::array();
  if (rows) {
    for (const auto& row : *rows) out.push_back(json(store::to_json(row)));
  }
  return out;
}

// "2026-03-09 22:00": the local date and clock time of a notice.
std::string noticeTime(base::Time t) {
  std::string s = localText(t);
  // Only the first 'T', the separator between date and time, is replaced; a text without one is
  // returned unchanged.
  if (const auto at = s.find('T'); at != std::string::npos) s[at] = ' ';
  return s;
}

}  // namespace

json windowViewData(const windowView& v) {
  // The stored record's own fields come first; the capitalised keys are then set on top of them
  // for the page.
  json j = store::to_json(v.window);
  j["Subject"] = v.Subject;
  j["Link"] = v.Link;
  j["Own"] = v.Own;
  // The clock time a daily window starts at, and the edit form's local start and end.
  const std::string from = localText(v.window.From);
  // Takes the last five characters: "2026-03-09T22:00" has 16, so substr(11) gives "22:00". The
  // size check matters because size() is unsigned: on a shorter text the subtraction would wrap
  // around and substr would throw.
  j["DailyAt"] = from.size() >= 5 ? from.substr(from.size() - 5) : from;
  j["FromLocal"] = from;
  j["ToLocal"] = localText(v.window.To);
  return j;
}

// Names what a window covers and where that links to, by looking its ScopeRef up under the given
// scope. Each branch returns once its lookup succeeds; a failed one drops through to the plain
// label at the end.
windowView UI::viewWindow(const store::Scope& scope, const store::MaintenanceWindow& w) {
  windowView v{w, "", "", true};
  const std::string& kind = w.ScopeKind;
  if (kind == "all") {
    v.Subject = "everything";
    return v;
  }
  if (kind == "host") {
    if (auto h = store::HostByID(st_, scope, w.ScopeRef)) {
      v.Subject = h->Name + " and its sites";
      // Hosts and sites are linked by name, which has to be encoded to stay one path segment;
      // monitors and customers are linked by number and need no encoding.
      v.Link = "/hosts/" + base::percent_encode(h->Name);
      return v;
    }
  } else if (kind == "site") {
    if (auto s = store::SiteByID(st_, scope, w.ScopeRef)) {
      v.Subject = s->Domain;
      v.Link = "/sites/" + base::percent_encode(s->Domain);
      return v;
    }
  } else if (kind == "monitor") {
    if (auto m = store::MonitorByID(st_, scope, w.ScopeRef)) {
      v.Subject = m->Name;
      v.Link = "/monitors/" + std::to_string(m->ID);
      return v;
    }
  } else if (kind == "customer") {
    if (auto c = store::CustomerByID(st_, scope, w.ScopeRef)) {
      v.Subject = c->Name + " and its sites";
      v.Link = "/customers/" + std::to_string(c->ID);
      return v;
    }
  }
  // Reached when the lookup fails or the kind is none of those above: a host window with reference
  // 12 reads "host #12", and its Link stays empty.
  v.Subject = fmt::format("{} #{}", kind, w.ScopeRef);
  return v;
}

// Drafts the mail from one window: greeting, subject, times, then the note and the status page
// link when there are any.
announcementText announcementFor(const store::MaintenanceWindow& w,
                                 const std::vector<store::StatusPage>& pages,
                                 std::string_view publicBase) {
  announcementText a;
  // The fallback word keeps the subject whole: an untitled window gives "Planned maintenance:
  // maintenance".
  a.Subject = "Planned maintenance: " + (w.Title.empty() ? std::string("maintenance") : w.Title);
  std::string times = noticeTime(w.From);
  // A window without an end shows its start alone; otherwise the line reads like "2026-03-09 22:00
  // → 2026-03-10 02:00".
  if (!base::is_zero(w.To)) times += " → " + noticeTime(w.To);
  a.Body = "Hello,\n\n" + a.Subject + "\n" + times + "\n";
  if (!w.Note.empty()) a.Body += "\n" + w.Note + "\n";
  if (!pages.empty()) {
    // Picks the page with the lowest ID whatever order the list comes in: IDs 7, 3, 5 give 3. The
    // pointer refers into pages, which must not change while it is used.
    const store::StatusPage* first = &pages.front();
    for (const auto& p : pages) {
      if (p.ID < first->ID) first = &p;
    }
    // The path brings its own leading slash, so publicBase is expected without a trailing one.
    a.Body += "\nFollow the maintenance live: " + std::string(publicBase) + "/status/" +
              first->Slug + "\n";
  }
  return a;
}

// Returns one page of windows with its pager. If the read fails, the list and both cursors stay
// empty and no error reaches the caller.
std::pair<std::vector<windowView>, pager> UI::windowsCovering(const store::Scope& scope,
                                                              base::Time t,
                                                              const store::WindowCursor& at) {
  // The windows' own visibility rule, the API's: an operator's window over a customer's site
  // is not the customer's to read (its note, who declared it).
  std::pair<std::vector<windowView>, pager> out{
      {}, pager{"before", "", at.before > 0 || at.after > 0, "after", ""}};
  if (auto page = store::WindowsPage(st_, scope, false, t, at, kWindowRows)) {
    for (const auto& win : page->windows) {
      windowView v = viewWindow(scope, win);
      v.Own = true;
      out.first.push_back(std::move(v));
    }
    // Zero means there is no further page in that direction, and the cursor text then stays empty.
    if (page->next != 0) out.second.Older = std::to_string(page->next);
    if (page->newer != 0) out.second.NewerAt = std::to_string(page->newer);
  }
  return out;
}

void UI::windows(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const store::WindowCursor at{queryInt64(r, "before"), queryInt64(r, "after")};
  const auto [list, pg] = windowsCovering(user.Scope, now(), at);
  json views = json::array();
  for (const windowView& v : list) views.push_back(windowViewData(v));
  page p;
  p.Title = "Maintenance windows";
  p.Nav = "settings";
  p.Data = json{{"windows", std::move(views)},
                {"pager", pagerData(pg)},
                {"hosts", winListData(store::Hosts(st_, user.Scope, "", "", false))},
                {"customers", winListData(store::Customers(st_, user.Scope, 0, "", false))},
                {"sites", winListData(store::Sites(st_, user.Scope, store::SiteFilter{}))}};
  render(w, r, "windows", std::move(p));
}

void UI::announcePage(http::ResponseWriter& w, http::Request& r, const store::User&) {
  const std::string host(base::trim(r.query_value("host")));
  auto recipients = store::AnnounceRecipients(st_, host);
  // The one read whose failure ends the request; the reads after it fall back to empty lists or
  // blank text.
  if (!recipients) return http::error(w, recipients.error().message(), 500);

  store::Scope all = store::Global();
  all.Write = true;
  const std::int64_t windowID = queryInt64(r, "window");
  std::string subject;
  std::string body;
  // Without a positive window number, or when no listed window has it, subject and body stay empty
  // and the page opens with a blank draft.
  if (windowID > 0) {
    if (auto list = store::Windows(st_, all, false, now())) {
      for (const auto& win : *list) {
        if (win.ID != windowID) continue;
        std::vector<store::StatusPage> pages;
        // A failed read of the status pages only costs the draft its link.
        if (auto listed = store::StatusPages(st_, all)) pages = std::move(*listed);
        auto text = announcementFor(win, pages, eng_.Config().PublicBase());
        subject = std::move(text.Subject);
        body = std::move(text.Body);
      }
    }
  }
  // Only the relay's server and sender decide "configured": no other mail setting, and never
  // the password, enters the page.
  const config::Mail mail = eng_.MailConfig();
  json runs = json::array();
  if (auto list = store::Announcements(st_, kAnnounceRuns)) {
    for (const auto& a : *list) runs.push_back(json(store::to_json(a)));
  }
  page p;
  p.Title = "Mail the customers";
  p.Nav = "settings";
  p.Data = json{{"recipients", winListData(recipients)},
                {"hosts", winListData(store::Hosts(st_, all, "", "", false))},
                {"runs", std::move(runs)},
                {"host", host},
                {"window", windowID},
                {"subject", subject},
                {"body", body},
                {"configured", !mail.smtp.empty() && !mail.from.empty()},
                {"rate", eng_.Config().MailRate()}};
  render(w, r, "announce", std::move(p));
}

void UI::account(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  store::User fresh = user;
  // Reads the account again by login so the page shows the stored record, and keeps the caller's
  // copy if that fails. Only the user part is taken, so the password hash beside it never gets
  // near the page data.
  if (auto creds = store::UserCredentials(st_, user.Login)) fresh = creds->user;
  page p;
  p.Title = "My account";
  p.Nav = "account";
  p.Data = json{{"user", json(store::to_json(fresh))},
                {"scope", fresh.Scope.String()},
                {"modal", r.query_value("modal") == "1"}};
  render(w, r, "account", std::move(p));
}

}  // namespace kestrane::ui
