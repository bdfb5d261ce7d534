// The template function map, called from templates as the pages call it, under a time zone
// with summer time so that local times cannot pass by accident in UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/template/template.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FuncsTest : public UITest {
 protected:
  // Renders text (one template) over data with the console's function map.
  std::string run(const std::string& text, const json& data) {
    platform::tmpl::Builder b("t", UITestPeer::funcs(*ui));
    if (auto parsed = b.parse("t.html", text); !parsed) return "parse: " + parsed.error().message();
    auto set = b.build();
    if (!set) return "build: " + set.error().message();
    auto out = set->render("t", data);
    return out ? *out : "render: " + out.error().message();
  }
  support::ZoneFor berlin_{"Europe/Berlin"};
};

TEST_F(FuncsTest, TableOfCases) {
  const base::Time now = clock.now();
  const auto at = [&](base::Duration d) { return base::rfc3339(now + d, true); };
  struct Case {
    std::string text;
    json data;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Times: local zone, summer time included; the zero time and unreadable text.
      {"{{local .}}", "2026-03-09T13:05:07Z", "2026-03-09T14:05"},
      {"{{when .}}", "2026-07-01T12:00:09Z", "2026-07-01 14:00:09"},
      {"{{date .}}", "2026-07-01T22:30:00Z", "2026-07-02"},
      {"[{{local .}}]", "", "[]"},
      {"{{when .}}|{{date .}}|{{ago .}}", "", "–|–|–"},
      {"{{when .}}|{{date .}}", "0001-01-01T00:00:00Z", "–|–"},
      {"{{when .}}|{{local .}}|", "yesterday", "–||"},
      {"{{when .}}", 5, "–"},
      {"{{unix .}}|{{unix .}}", "2026-03-09T13:05:07Z", "1773061507|1773061507"},
      {"{{unix .}}", "", "0"},
      // ago truncates toward zero.
      {"{{ago .}}", at(30s), "-30s"},
      {"{{ago .}}", at(-59900ms), "59s"},
      {"{{ago .}}", at(-(47h + 59min)), "47h 59m"},
      {"{{ago .}}", at(-48h), "2d"},
      {"{{ago .}}", at(-5min), "5m"},
      // Durations in nanoseconds.
      {"{{ms .}}", 0, "–"},
      {"{{ms .}}", 1234000, "1.23 ms"},
      {"{{ms .}}", 12345000, "12.3 ms"},
      {"{{ms .}}", 250000000, "250 ms"},
      {"{{ms .}}", "fast", "–"},
      {"{{dur .}}", 3723000000000, "1h2m3s"},
      {"{{dur .}}", 120000000000, "2m0s"},
      {"{{dur .}}", 0, "0s"},
      {"{{dur .}}", 1500000000, "2s"},
      {"{{dur .}}", -1500000000, "-2s"},
      {"{{dur .}}", 1499999999, "1s"},
      {"{{every .}}", 5400000000000, "90m"},
      {"{{every .}}", 1500000000, "1.5s"},
      {"{{every .}}", 86400000000000, "1d"},
      {"[{{every .}}]", 0, "[]"},
      {"[{{seconds .}}]|{{seconds 90}}|{{seconds 3600}}", 0, "[]|90s|1h"},
      {"{{secs .}}", 1999999999, "1"},
      {"{{millis .}}", 1500999999, "1500"},
      {"{{durn .}} {{duru .}}", 0, "5 1"},
      {"{{durn .}} {{duru .}}", 7200, "2 3600"},
      {"{{durn .}} {{duru .}}", 90, "90 1"},
      {"{{len seconds_choices}} {{index seconds_choices 15}}", nullptr, "16 86400"},
      // Numbers.
      {"{{pct1 .}}", 125, "12%"},
      {"{{pct1 .}}", 135, "14%"},
      {"{{pct1 .}}", 123, "12%"},
      {"{{bytes .}}", 1023, "1023 B"},
      {"{{bytes .}}", 1024, "1.0 kB"},
      {"{{bytes .}}", 1536, "1.5 kB"},
      {"{{bytes .}}", -5, "-5 B"},
      {"{{bytes .}}", 1099511627776LL, "1.0 TB"},
      {"{{bytes .}}", "many", "0 B"},
      {"{{rate .}}", 3145728, "3.0 MB/s"},
      {"{{pct .}}", 0.99934, "99.93%"},
      {"{{mul 2 1.5}} {{add 2 3}}", nullptr, "3 5"},
      {"{{fixed . 1}}|{{fixed 24 0}}|{{fixed . 3}}|{{fixed \"x\" 2}}", 2.26, "2.3|24|2.260|0.00"},
      {"{{importanceWord .}}", json{{"site", -2}, {"all", 1}, {"x", 5}},
       "everything + · sites \u2212\u2212"},
      {"[{{importanceWord .}}]", "all", "[]"},
      // Words.
      {"{{lbl \"ok\"}} {{lbl \"down\"}} {{lower \"AbC\"}}", nullptr, "up down abc"},
      {"{{statusClass \"ok \"}} {{statusClass \"\"}} {{statusClass \"acknowledged\"}} "
       "{{statusClass \"critical\"}}",
       nullptr, "unknown unknown ack down"},
      {"{{problemClass \"cert-soon\"}} {{problemHelp \"no-such-tag\"}} {{problemLabel "
       "\"no-such-tag\"}}",
       nullptr, "note no-such-tag no-such-tag"},
      {"[{{(problemOf \"no-such-tag\").Label}}]", nullptr, "[]"},
      {"{{problemWhose \"registrar\"}}", nullptr,
       "This is settled where the domain was bought, at its registrar."},
      {"{{impactWord \"outage\"}}|{{impactWord \"degraded\"}}|{{impactWord \"x\"}}", nullptr,
       "Outage|Degraded performance|Notice"},
      {"{{statusWord \"resolved\"}}|{{statusWord \"other\"}}", nullptr, "Resolved|other"},
      {"{{paragraphs .}}", " one\r\n\r\ntwo\nthree <i>'x'</i>\n\n\n ",
       "<p>one</p><p>two<br>three &lt;i&gt;&#39;x&#39;&lt;/i&gt;</p>"},
      {"[{{paragraphs .}}]", "  \n ", "[]"},
      // Lists and maps.
      {"{{join . \", \"}}", json::array({"a", "b"}), "a, b"},
      {"{{has . \"b\"}} {{has . \"B\"}}", json::array({"a", "b"}), "true false"},
      {"{{len (dict 1 2 3)}} {{index (dict 443 \"a\") \"443\"}} {{index (dict \"k\" 1 \"k\" 2) "
       "\"k\"}}",
       nullptr, "1 a 2"},
      {"{{index (dict 1.5 \"r\") \"1.5\"}}", nullptr, "r"},
      {"{{cardOff . \"up\" \"on\"}}", json::object(), "false"},
      {"{{cardOff . \"up\" \"on\"}}", json{{"card_up", false}}, "true"},
      {"{{cardOff . \"up\" \"on\"}}", json{{"card_up", true}}, "false"},
      {"{{cardOff . \"up\" \"off\"}}", json{{"card_up", "no"}}, "true"},
      {"{{cardOff . \"up\" \"off\"}}", nullptr, "true"},
      {"{{tparams .}}", json{{"host", "db.test"}, {"port", 3306}, {"family", 0}},
       "db.test · port 3306"},
      {"{{tparams .}}", json{{"url", "https://a.test/"}, {"port", 0}, {"status", 301}},
       "https://a.test/ · status 301"},
      {"{{tparams .}}",
       json{{"domain", "a.test"}, {"types", json::array({"A", "MX"})}, {"port", 443.0}},
       "port 443 · a.test · types [A MX]"},
      {"[{{tparams .}}]", json{{"keyword", ""}, {"other", 1}}, "[]"},
      {"[{{json .}}]", json::array({1, "a"}), "[[1,&#34;a&#34;]]"},
      {"[{{json .}}]", std::string("\xff"), "[]"},
      // Links: one path segment, and outside addresses only as http or https.
      {"{{seg .}}", "a/b?c#d e%41~", "a%2Fb%3Fc%23d%20e%2541~"},
      {"<a href=\"/sites/{{seg .}}\">x</a>", "x/../y?z", "<a href=\"/sites/x%2F..%2Fy%3Fz\">x</a>"},
      {"[{{outside .}}]", "https://a.test/x?y=1", "[https://a.test/x?y=1]"},
      {"[{{outside .}}]|[{{outside 5}}]", "mailto:a@b.test", "[]|[]"},
      {"[{{outside .}}]", "javascript:alert(1)", "[]"},
      {"[{{outside .}}]", "/relative", "[]"},
      {"[{{outside .}}]", "http://", "[]"},
      // A tab's section: its own address and those below it, not a longer name beside it.
      {"{{under . \"/channels\"}}", "/channels", "true"},
      {"{{under . \"/channels\"}}", "/channels/ops%20mail", "true"},
      {"{{under . \"/access\"}}", "/access/tokens", "true"},
      {"{{under . \"/channels\"}}", "/channelsx", "false"},
      {"{{under . \"/settings/status\"}}", "/settings", "false"},
      {"{{under . \"\"}}", "/", "false"},
      {"{{under 5 \"/access\"}}", nullptr, "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text, c.data), c.want) << c.text << " over " << c.data.dump();
  }
}

TEST_F(FuncsTest, AWrongNumberOfArgumentsFailsAtParse) {
  for (const std::string text :
       {"{{ms 1 2}}", "{{cardOff 1 2}}", "{{seconds_choices 1}}", "{{tparams}}", "{{join 1}}"}) {
    const std::string got = run(text, nullptr);
    EXPECT_TRUE(got.starts_with("parse: ") || got.starts_with("build: ")) << text << ": " << got;
  }
}

TEST(HumanBytes, PowersOf1024) {
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes((1LL << 20) * 3 / 2), "1.5 MB");
  EXPECT_EQ(humanBytes(1LL << 30), "1.0 GB");
  EXPECT_EQ(humanBytes(std::numeric_limits<std::int64_t>::min()),
            std::to_string(std::numeric_limits<std::int64_t>::min()) + " B");
}

TEST(SvcRank, FirstMatchWins) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"PING", 0}, {"web ping", 0}, {"Webmail", 1}, {"MariaDB", 2},    {"postgres", 2},
      {"dns", 3},  {"Resolver", 3}, {"panel", 4},   {"smtp relay", 5}, {"imap", 6},
      {"pop3", 7}, {"ssh", 8},      {"", 8},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(svcRank(name), want) << name;
}

}  // namespace
}  // namespace kestrane::ui::testing
