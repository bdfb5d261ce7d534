// Paging a target's results for readers that walk back through them page by page.
//
// One run leaves several results with the same time (one per address family, both halves of
// a pair), and a cursor of "strictly before this time" would skip the rest of such a group
// when a page ended inside it. PageResults therefore never ends a newest-first page inside a
// group: it drops the group's part from the page's end, or, when the group fills the whole
// page, widens the page over the whole group. Safe to call from several threads.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "store/results/results.hpp"

namespace kestrane::store {

struct ResultPage {
  // Ordered by time (newest first with Desc), then family, then pair.
  std::vector<checks::Result> Results;
  // The page was full: asked with Desc, and the limit was reached (before trimming). The next
  // page is asked for with Before = the time of the last result.
  bool Full = false;
};

// Results (results.hpp) with the rule above for Desc pages. Before is taken to the next whole
// millisecond, the precision of the stored times, so that "strictly before" keeps a result
// that lies within the cursor's millisecond but before it. Ascending pages are never trimmed.
base::Result<ResultPage> PageResults(Store& s, const Scope& actor, ResultFilter filter,
                                     base::Time now);

}  // namespace kestrane::store
