// The schemas of the store's five file kinds as ordered lists of migration steps.
//
// Each kind's steps are numbered 1, 2, 3, … without gaps; a file of any version is brought up
// to date by running every step above its version in order. The lists are built once and are
// read-only afterwards, so they may be read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrane::store {

// One schema step: its version and a script of one or more SQL statements.
struct Migration {
  int version = 0;
  std::string sql;
};

// The steps of a file kind ("kestrane", "history", "rollups", "results", "metrics"); empty
// for an unknown kind.
std::span<const Migration> migrations(std::string_view kind);

}  // namespace kestrane::store
