// Records as a JSON array of their API forms. Each record's `store::to_json` is found by
// argument-dependent lookup where the list is made, so the caller includes the JSON forms it
// lists.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "api/api.hpp"

namespace kestrane::api {

template <class T>
JSON jsonList(const std::vector<T>& items) {
  JSON out = JSON::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace kestrane::api
