// A temporary state directory and tiny schema step lists for tests of the store's frame.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/frame/schema.hpp"
#include "store/frame/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::store::testing {

// Two steps for every kind: a table "t" and then a column on it.
inline std::span<const Migration> tinySteps(std::string_view) {
  static const std::vector<Migration> steps = {
      {1, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"},
      {2, "ALTER TABLE t ADD COLUMN note TEXT NOT NULL DEFAULT '';"},
  };
  return steps;
}

// dir_: a state directory that does not exist yet, in the test's own temporary directory.
class StateDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  support::TempDir tmp_{"store"};
  std::filesystem::path dir_ = tmp_.path() / "state";
};

}  // namespace kestrane::store::testing
