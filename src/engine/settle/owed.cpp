// What the history file refused (a full disk, a file turned read-only or damaged): the store
// keeps those rows, reads them back as written and keeps incident rows and alert records where
// a restart finds them. The engine tries them again every second from its loop, at every
// housekeeping pass and at a stop, so they are written as soon as the file takes writes.
#include <chrono>

#include "engine/impl.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

bool EngineImpl::settleOwed(base::Time now, bool force, bool stopping) {
  if (!store::HistoryOwes(st_)) return true;
  // At most once a second unless forced: while the disk stays full every try fails.
  const std::int64_t at = base::to_millis(now);
  std::int64_t last = owedTried_.load();
  if (!force && at >= last && at - last < 1000) return false;
  if (!owedTried_.compare_exchange_strong(last, at) && !force) return false;
  auto left = store::SettleHistory(st_);
  if (left && *left == 0) return true;
  if (stopping) {
    log_.warn("stopping with rows the history file refused: kept for the next start",
              {base::Attr("err", left ? std::string("still refused") : left.error().message())});
  }
  return false;
}

base::Result<store::Incident> EngineImpl::openIncident(std::int64_t target, base::Time opened,
                                                       std::string_view severity,
                                                       std::string_view cause,
                                                       std::string_view summary,
                                                       std::string_view nature) {
  return store::OpenIncident(st_, target, opened, severity, cause, summary, nature);
}

}  // namespace kestrane::engine
