// Large removals in short write transactions.
//
// A file's writes run one at a time, and a writer that waits longer than the file's lock wait
// fails. A removal of a million rows in one transaction would hold the lock for many seconds
// and make the event, incident and alert writers of the running service fail meanwhile, so
// removals that may be large delete their rows a batch at a time, each batch its own write,
// and between batches let the writers that wait for the lock take it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

// Rows removed per write transaction unless a removal says otherwise. A batch that holds the
// lock longer than kDeleteBatchTime halves the next one (down to a sixteenth of this): rows
// spread over large indexes each cost a page write of every such index.
inline constexpr std::int64_t kDeleteBatchRows = 2000;
inline constexpr std::chrono::milliseconds kDeleteBatchTime{25};
// The pause between two batches. After it the next batch still waits while other writers
// wait for the lock (they go first), for up to kDeleteBatchYield, so that a steady stream of
// writers cannot hold a removal up for ever.
inline constexpr std::chrono::milliseconds kDeleteBatchPause{2};
inline constexpr std::chrono::milliseconds kDeleteBatchYield{250};

// The rows one batched removal deletes.
struct BatchDelete {
  // A table whose rows are keyed by an integer `id` (its row id).
  std::string table;
  // The rows to delete: a condition over the table's columns, with `?` for its arguments.
  std::string where;
  sql::Args args;
  // Whether an index finds exactly the matching rows: each batch then deletes the first
  // matches the index gives. Otherwise a condition that no index serves (or one that an
  // index only narrows, leaving rows to test one by one) walks the table in windows of as
  // many ids as a batch takes, so that no batch scans more than its window.
  bool indexed = true;
  // The most rows (or ids) a batch takes; the first batch takes this many.
  std::int64_t rows = kDeleteBatchRows;
  // When set, runs in each batch's transaction after its delete, with the rows it deleted: a
  // count kept in the same file stays true to what was deleted whenever the removal stops.
  // Its failure rolls the batch back and ends the removal.
  std::function<base::Result<void>(Tx&, std::int64_t)> counted;
};

// Deletes the rows matching `d` that exist when it begins (rows with a higher id than the
// table's highest at that moment are left alone), one batch per write transaction. Between
// batches it pauses, lets waiting writers go first and looks at ctx: once ctx has ended it
// stops with ctx's error. Answers
// the number of rows deleted (rows that cascades or triggers remove are not counted). A
// failing batch is rolled back and its error returned; the batches before it stay deleted.
base::Result<std::int64_t> deleteInBatches(file& f, const base::Context& ctx, const BatchDelete& d);

}  // namespace kestrane::store
