// Holes in a host's reporting: stretches in which its agent delivered no sample. An agent
// keeps what it failed to send and sends it later, so a hole is a time nothing was measured,
// not a time the network failed; the charts mark them.
//
// Silences probes the metrics month files in windows of half the gap it looks for, so every
// hole longer than the gap holds at least one whole empty window, and reports each hole by
// the samples on either side of it. Read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// A hole, in unix ms: the last sample before it, and the first after it (or the end of the
// range asked for when none followed within it).
struct Silence {
  std::int64_t From = 0;
  std::int64_t To = 0;
};
// [from, to].
nlohmann::json to_json(const Silence& s);

// The holes of [from, to) longer than the gap: minGap, raised to 2.5 × the host agent's push
// interval and to at least 15 s. A hole with no sample before it (the start of the host's
// data) is not one. When the context ends first its error is returned, with no list.
base::Result<std::vector<Silence>> Silences(const base::Context& ctx, Store& s, const Scope& actor,
                                            std::int64_t host, base::Time from, base::Time to,
                                            base::Duration minGap);

}  // namespace kestrane::store
