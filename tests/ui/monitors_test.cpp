// The monitor rows pages list: one per monitor in the given order, with what could be read.
#include "store/inventory/monitors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/inventory/targets.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using nlohmann::json;

class MonitorRowsTest : public UITest {
 protected:
  store::Monitor monitor(const std::string& name, const std::string& key, const json& params) {
    store::Target t;
    t.Kind = "mysql";
    t.Key = key;
    t.Params = params.dump();
    store::Monitor m;
    m.Name = name;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::Monitor{});
  }
};

TEST_F(MonitorRowsTest, InOrderWithoutSealedParameters) {
  const auto a =
      monitor("db one", "mysql:db1.test:3306",
              json{{"host", "db1.test"}, {"port", 3306}, {"password_sealed", "c2VhbGVk"}});
  const auto b = monitor("db two", "mysql:db2.test:3306", json{{"host", "db2.test"}});
  store::Monitor lost = a;
  lost.ID = 9999;
  lost.Target = 9999;

  const auto rows = ui->monitorRows(store::Global(), {b, a, lost});
  ASSERT_EQ(rows.size(), 3u);
  std::vector<json> data;
  for (const auto& r : rows) data.push_back(monitorRowData(r));
  EXPECT_EQ(data[0]["name"], "db two");
  EXPECT_EQ(data[1]["name"], "db one");
  EXPECT_EQ(data[1]["Target"]["params"]["host"], "db1.test");
  EXPECT_FALSE(data[1]["Target"]["params"].contains("password_sealed")) << data[1].dump();
  EXPECT_EQ(data[1].dump().find("c2VhbGVk"), std::string::npos);
  // The stored target does hold it.
  ASSERT_TRUE(rows[1].Target);
  EXPECT_NE(rows[1].Target->Params.find("password_sealed"), std::string::npos);
  EXPECT_TRUE(data[1]["Check"].is_object());
  EXPECT_EQ(data[1]["Last"], json::array());
  // A monitor whose target cannot be read keeps its row, with those parts empty.
  EXPECT_EQ(data[2]["name"], "db one");
  EXPECT_TRUE(data[2]["Target"].is_null());
  EXPECT_TRUE(data[2]["Check"].is_null());
}

}  // namespace
}  // namespace kestrane::ui::testing
