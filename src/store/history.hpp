// Every record of the history file in one include: incidents and evidence, events and the
// audit trail's reader side, alert records, snapshots and pruning.
#pragma once

#include "store/alerts.hpp"
#include "store/events.hpp"
#include "store/incidents.hpp"
#include "store/prune.hpp"
#include "store/snapshots.hpp"
