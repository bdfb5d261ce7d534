// The chart block partials as the site and monitor pages call them: the attributes the chart
// scripts read, present only when the descriptor gives them, and outside text kept as text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/template/template.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using nlohmann::json;

// Renders one-line templates that call a chart partial by name and checks the resulting HTML by
// plain text search. run() parses the partials from the source tree and the calling template into
// one set, then renders it with the JSON a test passes. An error in parsing, building or rendering
// comes back as ordinary text in place of HTML, so a test needs at least one check for text that
// must be there. UITest::SetUp has to build the console first, since its template functions are
// used.
class ChartPartialsTest : public UITest {
 protected:
  // Renders `call` with the repository's chart partials beside it.
  std::string run(const std::string& call, const json& data) {
    std::ifstream in(std::filesystem::path(KESTRANE_SOURCE_DIR) / "templates" / "_charts.html");
    std::stringstream partials;
    partials << in.rdbuf();
    platform::tmpl::Builder b("t", UITestPeer::funcs(*ui));
    if (auto p = b.parse("_charts.html", partials.str()); !p)
      return "parse: " + p.error().message();
    if (auto p = b.parse("t.html", call); !p) return "parse: " + p.error().message();
    auto set = b.build();
    if (!set) return "build: " + set.error().message();
    auto out = set->render("t", data);
    return out ? *out : "render: " + out.error().message();
  }
  static std::string openingTag(const std::string& html) {
    // Cuts from the first "<section" through the next ">", which the + 1 keeps. An attribute value
    // holding a raw ">" would end the cut early and fail the comparison; an escaped "&gt;" does
    // not. Without a section the result is empty, which matches no case.
    const auto at = html.find("<section");
    if (at == std::string::npos) return "";
    return html.substr(at, html.find('>', at) - at + 1);
  }
};

TEST_F(ChartPartialsTest, BlockCarriesWhatTheDescriptorGives) {
  struct Case {
    std::string name;
    json desc;
    std::string tag;
    std::vector<std::string> present, absent;
  };
  // The tag is compared whole, so attribute order and an attribute too many count as well. An
  // interval of 0 yields no data-interval, just like a missing one, and compare comes out as "1".
  // Texts such as class="avail leave the closing quote off, so further classes may follow the
  // name.
  const std::vector<Case> cases = {
      {"site's principal check",
       {{"target", 7},
        {"kind", "http"},
        {"title", "Shop"},
        {"monitor", 3},
        {"interval", 60},
        {"compare", true},
        {"user", "shopuser"},
        {"lasterror", "timeout after 10s"}},
       R"(<section class="chart machine tcharts" data-target="7" data-kind="http" data-compare="1" data-interval="60" data-lasterror="timeout after 10s">)",
       {R"(<a href="/monitors/3">Shop</a>)", R"(class="mchart tall" data-tk="timings")",
        R"(data-tk="peers" hidden)", R"(data-tk="ucpu" hidden)", R"(data-tk="umem" hidden)",
        "<b>shopuser</b>", R"(class="chartwhat)", R"(class="avail)", R"(class="pstats)",
        R"(class="pn)"},
       {}},
      {"value chart without monitor, account or interval",
       {{"target", 9}, {"kind", "cert"}, {"value", true}},
       R"(<section class="chart machine tcharts" data-target="9" data-kind="cert">)",
       {"Response time", R"(class="mchart" data-tk="timings")"},
       {"href=", "data-tk=\"peers\"", "data-tk=\"ucpu\""}},
      {"compare without an account",
       {{"target", 4}, {"kind", "http"}, {"compare", true}, {"interval", 0}},
       R"(<section class="chart machine tcharts" data-target="4" data-kind="http" data-compare="1">)",
       {R"(data-tk="peers")"},
       {"data-tk=\"ucpu\"", "data-tk=\"umem\""}},
      {"outside text stays text",
       {{"target", 5},
        {"kind", "http"},
        {"title", "<img src=x onerror=alert(1)>"},
        {"lasterror", R"(bad "quote" <b>)"}},
       R"(<section class="chart machine tcharts" data-target="5" data-kind="http" data-lasterror="bad &#34;quote&#34; &lt;b&gt;">)",
       {"&lt;img src=x onerror=alert(1)&gt;"},
       {"<img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = run(R"({{template "tcharts" .}})", c.desc);
    EXPECT_EQ(openingTag(html), c.tag) << html;
    for (const std::string& s : c.present)
      EXPECT_NE(html.find(s), std::string::npos) << s << "\n" << html;
    for (const std::string& s : c.absent)
      EXPECT_EQ(html.find(s), std::string::npos) << s << "\n" << html;
  }
}

TEST_F(ChartPartialsTest, WindowHeaderStartsOnSixHours) {
  const std::string html = run(R"({{template "twindow" .}})", json::object());
  for (const char* range : {"15m", "1h", "6h", "24h", "7d", "30d"}) {
    EXPECT_NE(html.find(std::string("data-range=\"") + range + "\""), std::string::npos) << range;
  }
  EXPECT_NE(html.find(R"(class="chip on" data-range="6h">6 h<)"), std::string::npos) << html;
  // Starts behind the first "6h", which lies inside the chip matched above, so that chip's own
  // class is not found again and a second marked chip after it would be.
  EXPECT_EQ(html.find("class=\"chip on\"", html.find("6h") + 1), std::string::npos) << html;
  // The way back to live is in the markup from the start but hidden, and the state text is empty.
  EXPECT_NE(html.find(R"(class="chip treset" hidden>back to live<)"), std::string::npos) << html;
  EXPECT_NE(html.find(R"(<span class="tstate"></span>)"), std::string::npos) << html;
}

}  // namespace
}  // namespace kestrane::ui::testing
