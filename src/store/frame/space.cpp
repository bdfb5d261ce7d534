#include "store/frame/space.hpp"

#include <atomic>
#include <cstdint>

#include "store/frame/file.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

// A file's note, kept beside it: unix milliseconds of the first refusal since the last commit,
// 0 for none.
struct SpaceNote {
  std::atomic<std::int64_t> ms{0};
};

}  // namespace

bool isDiskFull(const base::Error& err) {
  return err.message().find("database or disk is full") != std::string::npos;
}

void noteWrite(file& f, const base::Result<void>& outcome) {
  if (outcome) {
    f.ext<SpaceNote>().ms.store(0);
    return;
  }
  if (!isDiskFull(outcome.error())) return;
  std::int64_t none = 0;
  (void)f.ext<SpaceNote>().ms.compare_exchange_strong(none, base::to_millis(base::now()));
}

base::Time SpaceRefused(Store& s) {
  if (s.closed()) return {};
  std::int64_t first = 0;
  for (file* f : {&s.main(), &s.history(), &s.rollups()}) {
    const std::int64_t ms = f->ext<SpaceNote>().ms.load();
    if (ms != 0 && (first == 0 || ms < first)) first = ms;
  }
  return base::from_millis(first);
}

}  // namespace kestrane::store
