// Every record of the history file in one include: incidents and evidence, events and the
// audit trail's reader side, alert records, snapshots and pruning.
#pragma once

#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/history/prune.hpp"
#include "store/history/snapshots.hpp"
