// The series-column table of the metrics month files and the statements built from it.
//
// Each row pairs an aggregate with a column of `samples`. The one-minute table `samples_1m`
// holds one nullable column per row, and every statement that rolls raw samples into minutes
// or reads a series in buckets lists the rows in the table's order, so the order is part of
// the file format: append new rows at the end only together with a schema step.
//
// Everything here is built once, on first use, and is read-only afterwards; it may be read
// from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kestrane::store {

enum class Agg { avg, max, min };

// One row of the series-column table.
struct seriesCol {
  Agg agg = Agg::avg;
  std::string_view col;  // a column of `samples`

  // The column in `samples_1m`: "s_" (a sum, for avg), "x_" (max) or "i_" (min) + col.
  std::string name() const;
  // Over raw samples for one bucket: "SUM(c)/COUNT(*)", "MAX(c)" or "MIN(NULLIF(c, 0))".
  std::string rawAgg() const;
  // Over raw samples for one minute: "SUM(c)", "MAX(c)" or "MIN(NULLIF(c, 0))".
  std::string rollAgg() const;
  // Over `samples_1m` rows for one bucket: "SUM(s_c)/SUM(n)", "MAX(x_c)" or "MIN(i_c)".
  std::string rolledAgg() const;
};

// The 55 rows, in their fixed order.
std::span<const seriesCol> series_cols();

// What f gives for every row, in the table's order, joined by ", ".
std::string joinCols(const std::function<std::string(const seriesCol&)>& f);

// The statements built from the table. Times are unix milliseconds; every range is
// half-open [from, to).
struct SeriesStatements {
  // The metrics schema step that creates `samples_1m` and sets the `meta` row `rolled_1m`.
  std::string create_samples_1m;
  // Rolls raw samples into minutes, replacing the minutes it covers. Binds: from, to.
  std::string roll_minutes;
  // Reads raw samples in buckets of width B: bucket, COUNT(*), then one value per row.
  // Binds: B, B, from, to.
  std::string read_raw;
  // Reads rolled minutes joined with minutes rolled on the fly from raw samples, in buckets
  // of width B: bucket, SUM(n), then one value per row. Binds: B, B, the `samples_1m` range,
  // then two raw ranges.
  std::string read_mixed;
};

// The statements, built once.
const SeriesStatements& series_statements();

// The statement a schema step runs when it introduces a minute table over `raw_table`:
// it sets `meta` row `rolled_1m` to "0" when raw rows already exist (their minutes must be
// back-filled), else to "1".
std::string rolled_1m_rule(std::string_view raw_table);

}  // namespace kestrane::store
