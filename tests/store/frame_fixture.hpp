// A temporary state directory and tiny schema step lists for tests of the store's frame.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/frame/schema.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store::testing {

// Two steps for every kind: a table "t" and then a column on it.
inline std::span<const Migration> tinySteps(std::string_view) {
  static const std::vector<Migration> steps = {
      {1, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"},
      {2, "ALTER TABLE t ADD COLUMN note TEXT NOT NULL DEFAULT '';"},
  };
  return steps;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        std::filesystem::temp_directory_path() / ("kestrane-" + std::to_string(::getpid()) + "-" +
                                                  info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  std::filesystem::path dir_;
};

}  // namespace kestrane::store::testing
