// Rendering: the live-region cutter, the answer's headers, region answers, the failures of a
// template, and the formatters the templates call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/access/tokens.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using support::scope_of;

// Checks how a template becomes an answer: which live regions a request gets, which headers go
// with it, and what happens when a template is unknown, malformed or fails while it runs.
// wantsRegion tells whether a region is needed for a request, and cutRegions takes the named ones
// out of the drawn page. RenderTest adds two small templates to the fixture's tree and calls
// render with a recorder, so code, headers and body can be compared exactly. The formatters and
// request helpers at the end are plain functions run on chosen inputs.
TEST(CutRegions, CutsWhatWasAskedInOrder) {
  // The sample is full of traps: a nested div that must not end the cut early, a divx tag that
  // must not count as a div, a newline before the attribute, a region that is never closed, and a
  // second region a that loses to the first.
  const std::string page =
      "<main><div data-live-region=\"a\" class=x><div>in</div><divx>not nested</divx></div>"
      "<section\ndata-live-region=\"b\">B</section>"
      "<p data-live-region=\"open\">never closed"
      "<div data-live-region=\"a\">second mark</div></main>";
  // Regions come out in the order they were asked for, not that of the page, each followed by a
  // newline. Names are trimmed, and blank, unknown or unclosed ones add nothing.
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"a"}, "<div data-live-region=\"a\" class=x><div>in</div><divx>not nested</divx></div>\n"},
      {{"b", "a"},
       "<section\ndata-live-region=\"b\">B</section>\n"
       "<div data-live-region=\"a\" class=x><div>in</div><divx>not nested</divx></div>\n"},
      {{"missing"}, ""},
      {{"open"}, ""},
      // A region named again is drawn once, where it was first named.
      {{"b", "b"}, "<section\ndata-live-region=\"b\">B</section>\n"},
      {{"b", "missing", " b", "open", "b"}, "<section\ndata-live-region=\"b\">B</section>\n"},
      {{" b ", "", " "}, "<section\ndata-live-region=\"b\">B</section>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutRegions(page, c.names), c.want) << ::testing::PrintToString(c.names);
  }
}

// A missing or empty list asks for every region. Otherwise an item must match the whole name, case
// included, once the spaces around it are trimmed.
TEST(WantsRegion, ItemsTrimmedAndCompared) {
  struct Case {
    const char* header;  // nullptr: none
    const char* name;
    bool want;
    bool fetch = true;
  } cases[] = {
      {nullptr, "tree", true},
      {"", "tree", true},
      {"cards, tree", "tree", true},
      {"cards", "tree", false},
      {"Tree", "tree", false},
      {" tree , , cards", "cards", true},
      {"tree2", "tree", false},
      {"cards,tree ", "tree", true},
      // A request that is not a script's fetch is answered with the whole page, which needs
      // every region, whatever it names.
      {"cards", "tree", true, false},
  };
  for (const auto& c : cases) {
    http::Request r("GET", "/");
    // A null header is left unset, so that the absent list is tested apart from the empty one.
    if (c.header != nullptr) r.headers().set("X-Live-Regions", c.header);
    if (c.fetch) r.headers().set("X-Requested-With", "fetch");
    EXPECT_EQ(wantsRegion(r, c.name), c.want) << (c.header ? c.header : "(none)");
  }
}

class RenderTest : public UITest {
 protected:
  void extraTree(platform::embedded::MemoryTree& t) override {
    t.add("templates/regions.html",
          "{{define \"content\"}}<div data-live-region=\"one\">1 {{.Flash}}</div>"
          "<ul data-live-region=\"two\"><li>2</li></ul>{{end}}");
    // This parses well but fails when run: page passes a list of one item and the template asks
    // for index 3. The failure comes after the region's opening tag.
    t.add("templates/boom.html",
          "{{define \"content\"}}<div data-live-region=\"one\">{{index .Data 3}}</div>{{end}}");
  }
  // Renders a page through a route of the test's own.
  Reply page(const std::string& name, Headers h = {}, const std::string& target = "/t") {
    http::Request r("GET", target);
    for (auto& [k, v] : h) r.headers().set(k, v);
    http::Recorder rec;
    // The qualifier is needed, since inside this class plain page means the method.
    ui::page p;
    p.Title = "T";
    p.Data = nlohmann::json::array({1});
    ui->render(rec, r, name, p);
    return Reply{rec.code(), rec.body(), rec.headers()};
  }
};

// A script's fetch must not be stored at all. Other requests may be kept but have to be checked
// again before use, and a signed-in viewer's copy is private besides.
TEST_F(RenderTest, HeadersByRequestKind) {
  const std::string cookie = session(account("ann", store::Global()));
  struct Case {
    bool fetch, regions, signed_in;
    std::string cache;
    bool whole;
  } cases[] = {
      {false, false, false, "no-cache", true},
      {false, true, false, "no-cache", true},  // regions without fetch: the whole page
      {true, false, false, "no-store", true},
      {true, true, false, "no-store", false},
      {false, false, true, "private, no-cache", true},
      {true, true, true, "no-store", false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.fetch) h.emplace_back("X-Requested-With", "fetch");
    if (c.regions) h.emplace_back("X-Live-Regions", "two,one");
    if (c.signed_in) h.emplace_back("Cookie", cookie);
    const Reply got = page("regions", h);
    SCOPED_TRACE(::testing::Message() << c.fetch << c.regions << c.signed_in);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.header("Cache-Control"), c.cache);
    // One address gives different bodies depending on these two headers, so a cache has to tell
    // them apart, even for answers that used neither.
    EXPECT_EQ(got.headers.values("Vary"),
              (std::vector<std::string_view>{"X-Requested-With", "X-Live-Regions"}));
    EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(got.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(got.header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(got.body.starts_with("<!DOCTYPE html>"), c.whole) << got.body;
    if (!c.whole) {
      // The list asked for two before one, so the template's order is reversed here. The space
      // after the 1 is where the empty flash would stand.
      EXPECT_EQ(got.body,
                "<ul data-live-region=\"two\"><li>2</li></ul>\n<div data-live-region=\"one\">1 "
                "</div>\n");
    }
  }
}

TEST_F(RenderTest, FlashFromTheQueryAndTheVersionAndAssets) {
  // The query is decoded first and escaped when drawn, so an encoded tag ends up as visible text.
  const Reply got = page("regions", {}, "/t?flash=Saved%20%3Cok%3E");
  EXPECT_NE(got.body.find("1 Saved &lt;ok&gt;"), std::string::npos) << got.body;
  // The hash is taken over the tree of the fixture, so the links must carry the same value. An
  // address that changes with the files makes browsers fetch them anew.
  const std::string hash = hashStatic(tree);
  EXPECT_NE(got.body.find("/static/style.css?v=" + hash), std::string::npos);
  EXPECT_NE(got.body.find("<title>T — Kestrane</title>"), std::string::npos);
}

// An unknown name is answered with 500 and a message. A template that fails while running gives
// this region request an empty 200, so the failure has to be looked for in the log.
TEST_F(RenderTest, UnknownTemplateAndFailedExecution) {
  const Reply none = page("nothing");
  EXPECT_EQ(none.code, 500);
  EXPECT_EQ(none.body, "no template nothing\n");

  const Reply region = page("boom", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "one"}});
  EXPECT_EQ(region.code, 200);
  EXPECT_EQ(region.body, "");
  EXPECT_TRUE(logged("render")) << "a failed execution is logged";
  EXPECT_TRUE(logged("template=boom"));
}

// The test above shows the flash of an ordinary page; with Public set, the same parameter must
// leave no trace in the output.
TEST_F(RenderTest, RenderIntoPublicLeavesSelfAndFlashAlone) {
  http::Request r("GET", "/status/x?flash=hello");
  std::string out;
  platform::tmpl::StringSink sink(out);
  ui::page p;
  p.Public = true;
  EXPECT_TRUE(ui->renderInto(sink, r, "regions", p));
  EXPECT_EQ(out.find("hello"), std::string::npos);
  EXPECT_NE(out.find("status.js"), std::string::npos);
  EXPECT_EQ(out.find("core.js"), std::string::npos);
  // A second string and sink keep the refused template apart from the page drawn above.
  std::string none;
  platform::tmpl::StringSink sink2(none);
  EXPECT_FALSE(ui->renderInto(sink2, r, "nothing", p));
}

// Puts a second-factor secret and an access token into the store and then searches a signed-in
// page for traces of them.
TEST_F(RenderTest, ASignedInPageHoldsNoSecret) {
  store::User u = account("ann", store::Global());
  ASSERT_TRUE(store::SetTOTP(*st, u.ID, *key->SealText("JBFHX9CSUMMI2IFV")));
  store::Token t;
  t.Label = "ci";
  t.Scope = store::Global();
  auto minted = store::CreateToken(*st, store::Global(), t, clock.now());
  ASSERT_TRUE(minted);
  const Reply got = get("/wall", {{"Cookie", session(u)}});
  EXPECT_EQ(got.code, 200);
  for (const char* secret : {"$argon2id$", "sealed:", "kt_", "JBFHX9CSUMMI2IFV"}) {
    EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;
  }
  // Shows that the page really was drawn for ann; on a sign-in page the searches above would prove
  // nothing.
  EXPECT_NE(got.body.find(">ann</a>"), std::string::npos);
}

// New parses the templates when the interface is built, so a mistake stops it there and not at the
// first visit. The tag on the third line lacks a closing brace, and the error has to name that
// line.
TEST_F(UITest, ABrokenTemplateStopsNewWithItsFileAndLine) {
  platform::embedded::MemoryTree broken;
  add_templates(broken);
  broken.add("templates/bad.html", "{{define \"content\"}}\n<p>\n{{if .Title}</p>{{end}}");
  auto built = New(*eng, *sessions, log, "v", broken);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message().find("bad.html:3"), std::string::npos)
      << built.error().message();

  // This template is well formed but puts a value into an event handler, where text escaped for
  // HTML could still run as script, so New refuses it. It gets a tree of its own so that the
  // earlier mistake cannot be the error reported.
  platform::embedded::MemoryTree handler;
  add_templates(handler);
  handler.add("templates/evil.html",
              "{{define \"content\"}}<a onclick=\"{{.Title}}\">x</a>{{end}}");
  auto refused = New(*eng, *sessions, log, "v", handler);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("evil.html:1"), std::string::npos)
      << refused.error().message();
}

TEST(Formatters, ClassesTimesAndDurations) {
  EXPECT_EQ(statusClass("unknown"), "unknown");
  EXPECT_EQ(statusClass(""), "unknown");
  // Matching is exact: a trailing space already makes the status unknown.
  EXPECT_EQ(statusClass("ok "), "unknown");
  EXPECT_EQ(statusClass("acknowledged"), "ack");
  EXPECT_EQ(statusClass("critical"), "down");
  EXPECT_EQ(statusClass("confirming"), "warn");
  EXPECT_EQ(problemClass("cert-soon"), "note");
  EXPECT_EQ(problemClass("nxdomain"), "down");
  // A tag without a help text is returned as it is.
  EXPECT_EQ(problemHelp("not-a-tag"), "not-a-tag");

  const base::Time now = support::unix_time(1'000'000);
  using namespace std::chrono;
  EXPECT_EQ(ago(base::Time{}, now), "–");
  // Parts of a unit are cut off, not rounded: 59.9 seconds stay 59s and do not become a minute.
  EXPECT_EQ(ago(now - milliseconds(59'900), now), "59s");
  EXPECT_EQ(ago(now - hours(47) - minutes(59), now), "47h 59m");
  // Days begin at 48 hours; a minute less still reads in hours and minutes.
  EXPECT_EQ(ago(now - hours(48), now), "2d");
  // A time ahead of now gets a minus sign.
  EXPECT_EQ(ago(now + seconds(30), now), "-30s");
  EXPECT_EQ(ago(now - minutes(5), now), "5m");

  EXPECT_EQ(msText(base::Duration{}), "–");
  // Three digits are kept whatever the size: 12.345 gives 12.3, 250 stays whole and 1.234 gives
  // 1.23.
  EXPECT_EQ(msText(microseconds(12'345)), "12.3 ms");
  EXPECT_EQ(msText(milliseconds(250)), "250 ms");
  EXPECT_EQ(msText(microseconds(1'234)), "1.23 ms");
}

// The two helpers differ on purpose in the table: a path ID must be ASCII digits throughout, while
// a query value is read as far as its leading number goes.
TEST(RequestHelpers, PathIDAndQueryInt64) {
  for (auto [value, want] :
       std::vector<std::pair<const char*, std::int64_t>>{{"42", 42},
                                                         {"", 0},
                                                         {"-1", 0},
                                                         {"4a", 0},
                                                         {" 4", 0},
                                                         {"٤", 0},
                                                         {"99999999999999999999", 0}}) {
    http::Request r("GET", "/x");
    r.set_path_value("id", value);
    // Whatever is not a plain number, the Arabic digit and the overflowing one included, reads as
    // 0.
    EXPECT_EQ(pathID(r), want) << value;
  }
  for (auto [query, want] :
       std::vector<std::pair<const char*, std::int64_t>>{{"n=12abc", 12},
                                                         {"n=-3", -3},
                                                         {"n=0x10", 0},
                                                         {"n=abc", 0},
                                                         {"m=4", 0},
                                                         {"n=7&n=9", 7},
                                                         {"n=%20%2B5", 5},
                                                         {"n=99999999999999999999", 0},
                                                         {"n=-", 0}}) {
    http::Request r("GET", std::string("/x?") + query);
    // 12abc gives 12, and 0x10 stops at the x and gives 0. The first of two values counts, %20%2B5
    // decodes to a space and +5, and an overflow gives 0, not the largest number.
    EXPECT_EQ(queryInt64(r, "n"), want) << query;
  }
}

// The sealed password is dropped from the parameters, while the host and the user stay.
TEST(Targets, SealedParametersNeverEnterPageData) {
  store::Target t;
  t.ID = 4;
  t.Kind = "mysql";
  t.Key = "mysql:{}";
  t.Params = R"({"host":"db1","password_sealed":"c2VhbGVk","user":"mon"})";
  const auto j = targetData(t);
  EXPECT_EQ(j["params"], (nlohmann::json{{"host", "db1"}, {"user", "mon"}}));
  // Searches the whole output, since a copy under some other key would pass the comparison above.
  EXPECT_EQ(j.dump().find("c2VhbGVk"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ui::testing
