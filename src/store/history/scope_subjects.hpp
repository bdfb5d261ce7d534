// The subjects a scope sees, for the event log's scoped pages, worked out in memory.
//
// The main file's links that decide what a scope sees (customers and their parents, accounts,
// sites, open placements, hosts, monitors and their targets' kinds) are copied into memory
// in one read, together with the count the main file's triggers bump on every change to
// them, whichever process makes it. Each call reads that count first and copies the links
// again when it moved, so the sets it gives are never older than the call: a site that left
// a customer is out of the customer's sets from the first call after the change.
//
// The sets equal those of the scope's clauses (Scope::subjectsSQL), which the tests check
// over a table of scopes; they are the same rules, applied to the copy.
//
// Internal to the history records; safe to call from several threads.
#pragma once

#include "base/error.hpp"
#include "store/frame/scope.hpp"
#include "store/history/event_heads.hpp"

namespace kestrane::store::heads {

// The site, host, monitor and target ids a non-global scope sees, each list sorted, each id
// once.
base::Result<Subjects> scopeSubjects(Store& s, const Scope& actor);

}  // namespace kestrane::store::heads
