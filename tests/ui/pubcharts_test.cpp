// The drawn charts of status page lines: the SVG pieces, means and sums per bucket, the DNS
// rate across a counter drop, the value texts, and the five-minute cache keyed by the machines
// in their order, over results and agent samples in a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks/result.hpp"
#include "platform/template/template.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"
#include "store/results/samples.hpp"
#include "store/status/status_pages.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using support::utc;

TEST(ChartTexts, ValueUnits) {
  const struct {
    double v;
    const char* ms;
    const char* rate;
  } cases[] = {
      {12.5, "13 ms", "12.5/s"}, {12.4, "12 ms", "12.4/s"},  {0.5, "1 ms", "0.5/s"},
      {3.46, "3 ms", "3.5/s"},   {123.4, "123 ms", "123/s"}, {999.4, "999 ms", "999/s"},
      {1000, "1.0 s", "1000/s"}, {1234, "1.2 s", "1234/s"},  {99.96, "100 ms", "100.0/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msUnit(c.v), c.ms) << c.v;
    EXPECT_EQ(rateUnit(c.v), c.rate) << c.v;
  }
  EXPECT_EQ(chartByID("bogus"), nullptr);
  ASSERT_EQ(publicCharts().size(), 3u);
  EXPECT_EQ(publicCharts()[0].Key, "response");
  EXPECT_EQ(chartByID("dns")->Title, "DNS queries answered per second, last 24 hours");
}

TEST(DrawLine, PiecesMeansAndSums) {
  support::ZoneFor zone("UTC");
  const base::Time from = utc(2026, 3, 6, 10), to = utc(2026, 3, 7, 10);
  const std::int64_t t0 = base::to_millis(from);
  EXPECT_EQ(drawLine({}, from, to, "x", &msUnit, false), "");
  EXPECT_EQ(drawLine({{t0, {0, 0}}}, from, to, "x", &msUnit, false), "");

  // One point: a path with one move and no line, its value the mean of the bucket.
  const std::string one = drawLine({{t0, {10, 30}}}, from, to, "a <b>", &msUnit, false);
  EXPECT_EQ(one,
            "<svg class=\"pubchart\" viewBox=\"0 0 600 90\" preserveAspectRatio=\"none\" "
            "role=\"img\" aria-label=\"a &lt;b&gt;\">"
            "<line class=\"axis\" x1=\"44\" x2=\"600\" y1=\"74.0\" y2=\"74.0\"/>"
            "<line class=\"grid\" x1=\"44\" x2=\"600\" y1=\"14.9\" y2=\"14.9\"/>"
            "<text x=\"2\" y=\"18.9\">20 ms</text><text x=\"2\" y=\"74.0\">0</text>"
            "<text x=\"44\" y=\"87\">6 Mar 10:00</text>"
            "<text x=\"598\" y=\"87\" text-anchor=\"end\">7 Mar 10:00</text>"
            "<path class=\"line\" d=\"M44.0 14.9\"/></svg>");

  // Summed rates; the later bucket half-way through the day.
  const std::string two =
      drawLine({{t0 + 43'200'000, {40, 60}}, {t0, {50}}}, from, to, "r", &rateUnit, true);
  EXPECT_NE(two.find("d=\"M44.0 44.4 L319.0 14.9\""), std::string::npos) << two;
  EXPECT_NE(two.find(">100/s<"), std::string::npos) << two;
}

class ChartsTest : public UITest {
 protected:
  std::int64_t machine(const std::string& name) {
    store::Host h;
    h.Name = name;
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }
  // A ping monitor of the machine; answers its target.
  std::int64_t ping(std::int64_t host, const std::string& addr) {
    store::Target t;
    t.Kind = "ping";
    t.Key = "ping:" + addr;
    t.Params = R"({"host":")" + addr + R"("})";
    store::Monitor m;
    m.Name = "ping " + addr;
    m.Host = host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now() - 48h);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Target : 0;
  }
  void rtt(std::int64_t host, std::int64_t target, base::Time ts, base::Duration total) {
    checks::Result r;
    r.Host = host;
    r.Target = target;
    r.TS = ts;
    r.Status = "ok";
    r.Total = total;
    const std::vector<checks::Result> one = {r};
    ASSERT_TRUE(store::AddResults(*st, one));
  }
  void queries(std::int64_t host, base::Time ts, const std::string& counter) {
    store::Sample s;
    s.TS = ts;
    s.Extra = R"({"bind":{"queries":)" + counter + "}}";
    const std::vector<store::Sample> one = {s};
    auto added = store::AddSamples(*st, host, one);
    ASSERT_TRUE(added) << added.error().message();
  }
  // The first point's height on the chart: 74 − v ÷ (max × 1.15) × 68.
  static std::string path_of(const std::string& svg) {
    const auto at = svg.find(" d=\"");
    return at == std::string::npos ? "" : svg.substr(at + 4, svg.find('"', at + 4) - at - 4);
  }
};

TEST_F(ChartsTest, RoundTripsAveragedAndCachedPerMachineOrder) {
  const base::Time now = support::unix_time(base::to_unix(clock.now()) / 900 * 900);
  const std::int64_t a = machine("a"), b = machine("b"), quiet = machine("quiet");
  const std::int64_t ta = ping(a, "127.0.0.2"), tb = ping(b, "127.0.0.3");
  rtt(a, ta, now - 2h + 1min, 10ms);
  rtt(b, tb, now - 2h + 2min, 30ms);

  const std::int64_t ab[] = {a, b}, ba[] = {b, a}, none[] = {quiet};
  const std::string svg = ui->lineChart("rtt", ab, now);
  ASSERT_FALSE(svg.empty());
  EXPECT_NE(svg.find(">20 ms<"), std::string::npos) << svg;
  EXPECT_EQ(path_of(svg).find(" L"), std::string::npos) << svg;
  EXPECT_EQ(ui->lineChart("bogus", ab, now), "");
  EXPECT_EQ(ui->lineChart("rtt", {}, now), "");
  EXPECT_EQ(ui->lineChart("rtt", none, now), "");
  EXPECT_EQ(ui->chartsFor(ab, now), std::vector<std::string>{"rtt"});
  EXPECT_TRUE(ui->chartsFor(none, now).empty());

  // Until five minutes have passed the drawing is served as it was.
  rtt(a, ta, now - 1h, 100ms);
  EXPECT_EQ(ui->lineChart("rtt", ab, now + 4min + 59s), svg);
  // Another order is another chart.
  EXPECT_NE(ui->lineChart("rtt", ba, now + 1min), svg);
  const std::string redrawn = ui->lineChart("rtt", ab, now + 5min);
  EXPECT_NE(redrawn, svg);
  EXPECT_NE(redrawn.find(">100 ms<"), std::string::npos) << redrawn;
  std::lock_guard lock(ui->status.mu);
  EXPECT_TRUE(
      ui->status.charts.contains("rtt:" + std::to_string(a) + "," + std::to_string(b) + ","));
  EXPECT_TRUE(ui->status.charts.contains("rtt:" + std::to_string(quiet) + ","));
}

TEST_F(ChartsTest, DNSRatesSumAcrossMachinesAndRestartAfterADrop) {
  const base::Time now = support::unix_time(base::to_unix(clock.now()) / 900 * 900);
  const std::int64_t a = machine("ns1"), b = machine("ns2");
  const base::Time t0 = now - 3h;
  // ns1: 40/s, then a restart of the counter, then 10/s from the lower counter.
  queries(a, t0, "1000");
  queries(a, t0 + 15min, "37000");
  queries(a, t0 + 30min, "500");
  queries(a, t0 + 45min, "9500.75");
  // ns2: 60/s over the first step, and a sample that is not the expected JSON.
  queries(b, t0, "0");
  queries(b, t0 + 15min, "54000");
  queries(b, t0 + 30min, "\"many\"");

  const std::int64_t ab[] = {a, b}, only_a[] = {a};
  EXPECT_EQ(ui->chartsFor(ab, now), std::vector<std::string>{"dns"});
  const std::string both = ui->lineChart("dns", ab, now);
  EXPECT_NE(both.find(">100/s<"), std::string::npos) << both;
  const std::string one = ui->lineChart("dns", only_a, now);
  EXPECT_NE(one.find(">40.0/s<"), std::string::npos) << one;
  // 40/s after the first step, nothing at the drop (x 536.7), 10/s from the lower counter;
  // later slots repeat the last counter and read 0/s.
  EXPECT_TRUE(path_of(one).starts_with("M531.0 14.9 L542.4 59.2 L")) << one;
}

// Only lineChart's drawings become markup: page text that merely looks like one shows
// nothing, while a drawn chart reaches the public page as SVG.
TEST_F(ChartsTest, OnlyDrawnChartsBecomeMarkup) {
  const base::Time now = support::unix_time(base::to_unix(clock.now()) / 900 * 900);
  const std::int64_t a = machine("a");
  rtt(a, ping(a, "127.0.0.2"), now - 2h, 10ms);
  const std::int64_t only_a[] = {a};
  const std::string drawn = ui->lineChart("rtt", only_a, now);
  ASSERT_FALSE(drawn.empty());

  const auto show = [&](const std::string& text) {
    platform::tmpl::Builder b("t", UITestPeer::funcs(*ui));
    EXPECT_TRUE(b.parse("t.html", "{{drawnChart .}}"));
    auto set = b.build();
    EXPECT_TRUE(set);
    auto out = set->render("t", nlohmann::json(text));
    return out ? *out : "render: " + out.error().message();
  };
  const std::string forged = "<svg class=\"pubchart\" ><script>alert(1)</script></svg>";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {forged, ""},
      {"<b>bold</b>", ""},
      {"", ""},
      // The mark of another drawing does not lend its trust to text appended elsewhere.
      {"x" + drawn, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.text), c.want) << c.text;
  const std::string shown = show(drawn);
  EXPECT_TRUE(shown.starts_with("<svg class=\"pubchart\" viewBox=")) << shown;
  EXPECT_TRUE(drawn.ends_with(shown)) << shown;

  store::StatusComponent item;
  item.Kind = "host";
  item.Ref = a;
  item.Charts = {"rtt"};
  store::StatusSection sec;
  sec.Title = "Machines";
  sec.Items = {item};
  store::StatusPage p;
  p.Slug = "charted";
  p.Title = "Charted";
  p.Sections = {sec};
  ASSERT_TRUE(store::PutStatusPage(*st, store::Global(), p, clock.now()));
  const Reply r = get("/status/charted");
  EXPECT_NE(r.body.find("</small><svg class=\"pubchart\" viewBox="), std::string::npos) << r.body;
}

}  // namespace
}  // namespace kestrane::ui::testing
