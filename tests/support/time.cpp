/*
 * Builds fixed instants for tests; utc() converts the date to whole days since the epoch, then
 * adds the time of day.
 */
#include "support/time.hpp"

namespace kestrane::support {

base::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return base::Time{day} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

base::Time unix_time(std::int64_t n) { return base::from_unix(n); }

}  // namespace kestrane::support
