// Status pages on a real main file: slug and limit rules at and past their bounds, the lines'
// checks, the layouts older rows hold, revival of an archived slug and who may do what.
#include "store/status/status_pages.hpp"

#include <gtest/gtest.h>

#include "store/inventory_fixture.hpp"
#include "store/json/status_json.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

// Pages go in through PutStatusPage and come back by slug, by id or as a list, and each test
// compares the stored fields or the exact error text. The helpers split the input: page() and
// line() build values without checking them, put() stores one as the global actor at now_, and
// legacy() writes a raw row past the store's checks. Tests that need another time or actor call
// PutStatusPage directly. Some also read or change the table by SQL, to see or set what the store
// calls do not expose.
class StatusPagesTest : public InventoryTest {
 protected:
  // The title is fixed and not blank, because a blank one is refused and would hide the fault that
  // a case means to show.
  static StatusPage page(std::string slug, std::vector<StatusSection> sections = {}) {
    StatusPage p;
    p.Slug = std::move(slug);
    p.Title = "Status";
    p.Sections = std::move(sections);
    return p;
  }
  // Kind and ref are taken as given, so a case can pass "Host" or ref 0 and leave the refusal to
  // the put.
  static StatusComponent line(std::string kind, std::int64_t ref) {
    StatusComponent c;
    c.Kind = std::move(kind);
    c.Ref = ref;
    return c;
  }
  base::Result<StatusPagePut> put(StatusPage p) { return PutStatusPage(st(), Global(), p, now_); }
  // A row as an older version wrote it, with the given components text.
  std::int64_t legacy(const std::string& slug, const std::string& components) {
    // Only these five columns are named, so the limits take the table's own defaults, which
    // OlderLayoutsRead checks. The returned value serves as the row's id.
    return insert(
        "INSERT INTO status_pages (slug, title, components, created, updated) "
        "VALUES (?, 'Old', ?, 1, 1)",
        slug, components);
  }
};

TEST_F(StatusPagesTest, SlugRules) {
  // 64 characters is the longest slug accepted; the same text with one more "a", 65, is refused.
  const std::string max(64, 'a');
  struct Case {
    std::string given;
    std::string stored;  // empty: refused
  };
  // Blanks are trimmed and capitals lowered before the rule applies, so "  Main-Page " is stored
  // as "main-page". A dash must stand alone between two letters or digits, which refuses "a--b",
  // "-a" and "a-". A blank inside the slug is not trimmed away, so "a b" fails.
  const std::vector<Case> cases = {
      {"  Main-Page ", "main-page"},
      {"a1-b2-c3", "a1-b2-c3"},
      {max, max},
      {max + "a", ""},
      {"a--b", ""},
      {"-a", ""},
      {"a-", ""},
      {"a_b", ""},
      {"caf\xc3\xa9", ""},
      {"", ""},
      {"a b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = put(page(c.given));
    if (c.stored.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrKind::invalid));
      EXPECT_EQ(r.error().message(),
                "status page: the slug is the address — lowercase letters, digits and dashes: "
                "invalid");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->page.Slug, c.stored);
  }
  // Found again however the caller writes the slug.
  auto found = StatusPageBySlug(st(), "  MAIN-page\t");
  // The lookup tidies its argument as the put does: the blanks, the capitals and the trailing tab
  // still lead to the row that the first case stored.
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Slug, "main-page");
}

TEST_F(StatusPagesTest, LimitsAndDefaults) {
  struct Case {
    int refresh, incident_days, window_days, bar_hours;
    std::string refused;  // the message's middle; empty: accepted
  };
  // One message covers both day limits, so breaking either the incident or the maintenance bound
  // gives the same text.
  const std::string years = "incidents up to ten years back, maintenances up to a year ahead";
  // Zero and negative values are not errors but ask for the default. The upper bounds count leap
  // years: 3660 is 10 times 366 days, and 8784 is 366 times 24 hours. Each refused row goes one
  // past a single bound and leaves the other fields at 0.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, ""},
      {-5, -1, -1, -1, ""},
      {60, 3660, 366, 8784, ""},
      {1, 1, 1, 1, ""},
      {61, 0, 0, 0, "refresh is 1 to 60 seconds"},
      {0, 0, 0, 8785, "the bars reach a year back at most"},
      {0, 3661, 0, 0, years},
      {0, 0, 367, 0, years},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.refresh << "/" << c.incident_days << "/" << c.window_days
                                      << "/" << c.bar_hours);
    StatusPage p = page("p");
    p.Refresh = c.refresh;
    p.IncidentDays = c.incident_days;
    p.WindowDays = c.window_days;
    p.BarHours = c.bar_hours;
    auto r = put(p);
    if (!c.refused.empty()) {
      ASSERT_FALSE(r);
      // The table holds only the middle of the text; a refresh of 61 gives "status page: refresh
      // is 1 to 60 seconds: invalid".
      EXPECT_EQ(r.error().message(), "status page: " + c.refused + ": invalid");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // A refresh of -5 must come back as 30, while 1 and 60 come back unchanged; the three checks
    // below follow the same pattern.
    EXPECT_EQ(r->page.Refresh, c.refresh <= 0 ? 30 : c.refresh);
    EXPECT_EQ(r->page.IncidentDays, c.incident_days <= 0 ? 90 : c.incident_days);
    EXPECT_EQ(r->page.WindowDays, c.window_days <= 0 ? 14 : c.window_days);
    EXPECT_EQ(r->page.BarHours, c.bar_hours <= 0 ? 24 : c.bar_hours);
  }
  auto blank = page("p");
  // A title made only of blanks counts as missing.
  blank.Title = "  \t";
  auto r = put(blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "status page: a title is required: invalid");
}

TEST_F(StatusPagesTest, LinesAreCheckedInOrderAndStoredWithoutNames) {
  struct Case {
    std::vector<StatusSection> sections;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{StatusSection{.Items = {line("Host", 1)}}},
       "status page: section 1, line 1: kind \"Host\" is not group, host or site: invalid"},
      {{StatusSection{.Items = {line("host", 1), line("site", 0)}}},
       "status page: section 1, line 2 names nothing: invalid"},
      {{StatusSection{.Items = {line("group", 1)}},
        StatusSection{.Items = {line("site", 2), line("customer", 3), line("host", 0)}}},
       "status page: section 2, line 2: kind \"customer\" is not group, host or site: invalid"},
  };
  for (const auto& c : cases) {
    auto r = put(page("lines", c.sections));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A refused put leaves no row behind, so the accepted put below starts with an empty table.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM status_pages"), 0);

  StatusComponent named = line("host", 7);
  // Set on purpose: the name must be dropped on the way in, while the label, the hidden items, the
  // charts and the flag are kept.
  named.Name = "web1";
  named.Label = "Web";
  named.Hide = {"ftp"};
  named.Charts = {"rtt"};
  named.HideMachines = true;
  auto r = put(page("lines", {StatusSection{.Title = "  Front ", .Items = {named}}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->page.Sections.size(), 1u);
  EXPECT_EQ(r->page.Sections[0].Title, "Front");
  const StatusComponent& back = r->page.Sections[0].Items.at(0);
  EXPECT_EQ(back.Name, "");
  EXPECT_EQ(back.Ref, 7);
  EXPECT_EQ(back.Label, "Web");
  EXPECT_EQ(back.Hide, std::vector<std::string>{"ftp"});
  EXPECT_EQ(back.Charts, std::vector<std::string>{"rtt"});
  EXPECT_TRUE(back.HideMachines);
  const auto column = value<std::string>("SELECT components FROM status_pages");
  // This searches the whole text, not just the keys, so no title, label or other value used above
  // may contain "name".
  EXPECT_EQ(column.find("name"), std::string::npos) << column;
  // With position 0 as its limit, rfind can match only at the start, so this is a prefix check.
  // New rows use the object with "sections", not the bare array that older rows hold.
  EXPECT_EQ(column.rfind("{\"sections\":[", 0), 0u) << column;
}

TEST_F(StatusPagesTest, OlderLayoutsRead) {
  struct Case {
    std::string components;
    std::size_t sections;
    std::size_t lines;  // of the first section
  };
  // A bare array reads as one section without a title, and unknown keys such as "extra" are
  // ignored. Text that is not JSON, has the wrong type or is nested 5000 deep gives a page without
  // sections instead of an error, so one bad row does not make the page unreadable.
  const std::vector<Case> cases = {
      {"[]", 0, 0},
      {R"([{"kind":"host","ref":1},{"kind":"site","ref":2,"extra":true}])", 1, 2},
      {R"({"sections":[]})", 0, 0},
      {R"({"sections":[{"title":"A","items":[{"kind":"group","ref":3}]},{"title":"B"}]})", 2, 1},
      {R"({"sections":null})", 0, 0},
      {"not json", 0, 0},
      {R"([{"kind":1}])", 0, 0},
      {"7", 0, 0},
      {std::string(5000, '[') + std::string(5000, ']'), 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Cut to 80 characters, or the nested case would put 10000 brackets into a failure message.
    SCOPED_TRACE(c.components.substr(0, 80));
    // The number follows the order of the table, and the lookup of "old1" after the loop relies on
    // the bare array being the second case.
    const std::string slug = "old" + std::to_string(n++);
    const std::int64_t id = legacy(slug, c.components);
    auto p = StatusPageByID(st(), id);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Slug, slug);
    ASSERT_EQ(p->Sections.size(), c.sections);
    if (c.sections > 0) {
      EXPECT_EQ(p->Sections[0].Items.size(), c.lines);
    }
    // The defaults of the later columns.
    EXPECT_EQ(p->Refresh, 30);
    EXPECT_EQ(p->IncidentDays, 90);
    EXPECT_EQ(p->WindowDays, 14);
    EXPECT_EQ(p->BarHours, 24);
  }
  auto flat = StatusPageBySlug(st(), "old1");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->Sections[0].Title, "");
  EXPECT_EQ(flat->Sections[0].Items[1].Kind, "site");
  EXPECT_EQ(flat->Sections[0].Items[1].Ref, 2);
}

TEST_F(StatusPagesTest, ArchiveAndRevive) {
  const auto made = put(page("Main", {StatusSection{.Items = {line("host", 1)}}}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->page.Created, now_);
  EXPECT_EQ(made->page.Updated, now_);
  const std::int64_t id = made->page.ID;
  // An owner set by SQL lets the revival below tell a kept owner, 4, from the one the caller asks
  // for, 9.
  exec("UPDATE status_pages SET owner = 4 WHERE id = " + std::to_string(id));

  const base::Time later = now_ + std::chrono::hours(1);
  ASSERT_TRUE(DeleteStatusPage(st(), Global(), " MAIN ", later));
  auto gone = StatusPageBySlug(st(), "main");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "status page main: not found");
  EXPECT_FALSE(StatusPageByID(st(), id));
  auto list = StatusPages(st(), Global());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto twice = DeleteStatusPage(st(), Global(), "Main", later);
  ASSERT_FALSE(twice);
  // The message repeats the slug as the caller wrote it, "Main", not the lowered form used for the
  // search.
  EXPECT_EQ(twice.error().message(), "status page Main: not found");
  EXPECT_TRUE(twice.error().is(ErrKind::not_found));

  StatusPage again = page("main");
  again.Title = "Back";
  again.Owner = 9;  // only for a new page
  // Three separate times, now_, one hour later and two hours later, show which of them ends up in
  // Created and Updated.
  const base::Time revived_at = later + std::chrono::hours(1);
  auto back = PutStatusPage(st(), Global(), again, revived_at);
  ASSERT_TRUE(back) << back.error().message();
  // The archived row is used again, so the put reports no new page and keeps id, owner and
  // creation time. Title, sections and update time come from the new call.
  EXPECT_FALSE(back->created);
  EXPECT_EQ(back->page.ID, id);
  EXPECT_EQ(back->page.Owner, 4);
  EXPECT_EQ(back->page.Created, now_);
  EXPECT_EQ(back->page.Updated, revived_at);
  EXPECT_EQ(back->page.Title, "Back");
  // The new page has no sections, so the old host line is replaced, not merged.
  EXPECT_TRUE(back->page.Sections.empty());
  list = StatusPages(st(), Global());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).ID, id);
}

// The read that leaves the lines out gives every other field as the whole read does, and
// fails the same way once the page is retired.
TEST_F(StatusPagesTest, HeadReadIsThePageWithoutItsLines) {
  StatusPage p = page("main", {StatusSection{.Title = "Web", .Items = {line("host", 1)}}});
  p.Description = "All of it";
  p.Owner = 3;
  // 12 and 48 differ from the defaults 30 and 24, so a read that skipped these columns would show.
  p.Refresh = 12;
  p.BarHours = 48;
  ASSERT_TRUE(put(p));
  auto whole = StatusPageBySlug(st(), "main");
  ASSERT_TRUE(whole) << whole.error().message();
  auto head = StatusPageHeadBySlug(st(), " MAIN ");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_TRUE(head->Sections.empty());
  EXPECT_EQ(whole->Sections.size(), 1u);
  // With the lines removed, comparing the two JSON texts covers every other field that to_json
  // writes.
  whole->Sections.clear();
  EXPECT_EQ(to_json(*head).dump(), to_json(*whole).dump());
  // Equal texts alone would also pass if both reads lost the value.
  EXPECT_EQ(head->Refresh, 12);

  ASSERT_TRUE(DeleteStatusPage(st(), Global(), "main", now_));
  auto gone = StatusPageHeadBySlug(st(), "Main");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrKind::not_found));
  EXPECT_EQ(gone.error().message(), "status page Main: not found");
}

TEST_F(StatusPagesTest, OnlyGlobalWritersChange) {
  ASSERT_TRUE(put(page("main")));
  struct Case {
    Scope actor;
    ErrKind want;
  };
  // A narrower scope is forbidden with or without the right to write, so the check for a global
  // scope comes before the one for writing. Only a global reader is told read_only.
  const std::vector<Case> cases = {
      {scope_of("customer", {1}, true), ErrKind::forbidden},
      {scope_of("host", {1}, false), ErrKind::forbidden},
      {scope_of("site", {1}, true), ErrKind::forbidden},
      {read_only_global(), ErrKind::read_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actor.String());
    // Refused before the page is even checked: an invalid slug gives the same answer.
    auto p = PutStatusPage(st(), c.actor, page("Not a slug"), now_);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(c.want)) << p.error().message();
    // No page has this slug, yet the answer is the refusal and not not_found, so the caller cannot
    // find out which slugs exist.
    auto d = DeleteStatusPage(st(), c.actor, "nosuch", now_);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(c.want)) << d.error().message();
    auto l = StatusPages(st(), c.actor);
    // Listing needs a global scope but no right to write, so of these four actors only the global
    // reader gets a list.
    EXPECT_EQ(l.has_value(), c.want == ErrKind::read_only);
  }
  auto still = StatusPageBySlug(st(), "main");
  EXPECT_TRUE(still);
}

}  // namespace
}  // namespace kestrane::store::testing
