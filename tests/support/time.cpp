#include "support/time.hpp"

#include <gtest/gtest.h>

namespace kestrane::support {

base::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return base::Time{day} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

base::Time unix_time(std::int64_t n) { return base::from_unix(n); }

base::Time rfc3339(const char* text) {
  auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Time{});
}

}  // namespace kestrane::support
