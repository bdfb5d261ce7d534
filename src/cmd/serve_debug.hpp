// The optional debug listener's routes, served on a loopback address only (the configuration
// refuses any other):
//
//   GET /debug/          an index of what follows
//   GET /debug/cmdline   the process's command line, arguments separated by NUL bytes
//   GET /debug/vars      the process's own figures as JSON (selfstat readings)
//
// There is no CPU profiler: the figures of /debug/vars are what the process offers about
// itself. The router's handlers may run on several threads at once.
#pragma once

#include "base/time.hpp"
#include "platform/http/router.hpp"

namespace kestrane::cmd {

// The debug routes; started is the service's start time, for the uptime figure.
platform::http::Router debug_router(base::Time started);

}  // namespace kestrane::cmd
