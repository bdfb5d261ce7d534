/*
 * Maps a file kind to its migration steps: the first call builds the lists of all five kinds,
 * whichever one it asks for, and later calls only pick one.
 */
#include "store/frame/schema.hpp"

#include <vector>

namespace kestrane::store {

// Each kind's steps live in their own file.
std::vector<Migration> main_migrations();
std::vector<Migration> history_migrations();
std::vector<Migration> rollups_migrations();
std::vector<Migration> results_migrations();
std::vector<Migration> metrics_migrations();

std::span<const Migration> migrations(std::string_view kind) {
  // Built on first use; initialisation of function-local statics is thread-safe.
  static const std::vector<Migration> main_steps = main_migrations();
  static const std::vector<Migration> history_steps = history_migrations();
  static const std::vector<Migration> rollups_steps = rollups_migrations();
  static const std::vector<Migration> results_steps = results_migrations();
  static const std::vector<Migration> metrics_steps = metrics_migrations();
  // The span views a static vector, so it stays valid after the return and callers share one list
  // without copying.
  if (kind == "kestrane") return main_steps;
  if (kind == "history") return history_steps;
  if (kind == "rollups") return rollups_steps;
  if (kind == "results") return results_steps;
  if (kind == "metrics") return metrics_steps;
  // Matching is exact, so "History" ends here too; the empty span carries no error of its own.
  return {};
}

}  // namespace kestrane::store
