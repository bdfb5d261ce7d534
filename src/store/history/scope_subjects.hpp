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

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/frame/scope.hpp"
#include "store/history/event_heads.hpp"

namespace kestrane::store::heads {

// A site the scope reads only from the time it came to the scope's customer: what was said
// of the site itself before (its status lines, its panel's and its mail route's words) is the
// old customer's history. Sorted by site.
struct SiteSince {
  std::int64_t site = 0;
  std::int64_t since = 0;  // unix seconds; an event of the site at or before it is not read
};

// What a non-global scope sees.
struct Seen {
  Subjects subjects;  // the site, host, monitor and target ids, each list sorted, each id once
  std::vector<SiteSince> since;
};

base::Result<Seen> scopeSubjects(Store& s, const Scope& actor);

// Whether an event of no check about a site is one the scope reads, by the time the site came
// to the scope's customer.
bool afterHandOver(const std::vector<SiteSince>& since, std::string_view subject_kind,
                   std::int64_t subject_id, std::int64_t target, std::int64_t ts);

}  // namespace kestrane::store::heads
