/*
 * Turns one table of aggregate and column pairs into the SQL that creates, fills and reads the
 * one-minute roll-up of samples. The member functions of seriesCol give each pair's column name
 * and its expression at each stage, joinCols strings these into lists, and build places the lists
 * in the statements. Columns are matched by position alone, so every list has to come from the
 * same walk over the table. Averages travel as sums and are divided only on reading.
 */
#include "store/results/series.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrane::store {

namespace {

constexpr Agg avg = Agg::avg;
constexpr Agg max = Agg::max;
constexpr Agg min = Agg::min;

// A column may appear under two aggregates, since the prefix keeps the names apart: cpu gives
// s_cpu and x_cpu. The same pair twice would make CREATE TABLE fail on a duplicate column.
constexpr std::array<seriesCol, 55> kSeries{{
    {avg, "cpu"},           {max, "cpu"},           {avg, "iowait"},       {avg, "load1"},
    {avg, "load5"},         {avg, "load15"},        {max, "temp"},         {avg, "cpu_mhz"},
    {avg, "mem_used"},      {max, "mem_used"},      {max, "mem_total"},    {avg, "mem_avail"},
    {avg, "mem_free"},      {avg, "mem_buffers"},   {avg, "mem_cached"},   {avg, "swap_used"},
    {max, "swap_total"},    {avg, "net_rx"},        {avg, "net_tx"},       {max, "net_rx"},
    {max, "net_tx"},        {avg, "disk_read"},     {avg, "disk_write"},   {avg, "disk_busy"},
    {max, "disk_busy"},     {avg, "procs"},         {max, "psi_cpu"},      {max, "psi_cpu_full"},
    {max, "psi_mem"},       {max, "psi_mem_full"},  {max, "psi_io"},       {max, "psi_io_full"},
    {max, "procs_running"}, {max, "procs_blocked"}, {max, "fds"},          {max, "fds_max"},
    {min, "cpu_mhz_min"},   {max, "tcp4_inuse"},    {max, "tcp4_tw"},      {max, "tcp4_orphan"},
    {max, "tcp4_mem"},      {max, "tcp6_inuse"},    {max, "tcp6_tw"},      {max, "tcp6_orphan"},
    {max, "tcp6_mem"},      {max, "tcp_retrans"},   {avg, "tcp_active"},   {avg, "tcp_passive"},
    {max, "tcp_fails"},     {max, "listen_over"},   {max, "listen_drops"}, {max, "net_errs"},
    {max, "net_drops"},     {max, "ecc_ce"},        {max, "ecc_ue"},
}};

SeriesStatements build() {
  SeriesStatements s;
  s.create_samples_1m =
      fmt::format("CREATE TABLE samples_1m (ts INTEGER PRIMARY KEY, n INTEGER NOT NULL, {});\n{}",
                  joinCols([](const seriesCol& c) { return c.name() + " INTEGER"; }),
                  rolled_1m_rule("samples"));

  const std::string names = joinCols(&seriesCol::name);
  const std::string roll = joinCols(&seriesCol::rollAgg);
  // The range should start and end on whole minutes. A from of 90000 would replace the row of
  // minute 60000 with one that counts only its second half.
  s.roll_minutes = fmt::format(
      "INSERT OR REPLACE INTO samples_1m (ts, n, {}) SELECT (ts/60000)*60000, COUNT(*), {} "
      "FROM samples WHERE ts >= ? AND ts < ? GROUP BY 1",
      names, roll);
  // The width is bound twice, to divide and to multiply back: with 300000, a ts of 725000 falls in
  // bucket 600000.
  s.read_raw = fmt::format(
      "SELECT (ts/?)*? AS bucket, COUNT(*), {} FROM samples WHERE ts >= ? AND ts < ? "
      "GROUP BY bucket ORDER BY bucket",
      joinCols(&seriesCol::rawAgg));
  // Minutes not yet rolled (before the roll-up has caught up, or the minute still being
  // written) are rolled on the fly, so that a chart never shows a gap at either end.
  s.read_mixed = fmt::format(
      "SELECT (ts/?)*? AS bucket, SUM(n), {} FROM ("
      "SELECT ts, n, {} FROM samples_1m WHERE ts >= ? AND ts < ? "
      "UNION ALL "
      "SELECT (ts/60000)*60000, COUNT(*), {} FROM samples "
      "WHERE (ts >= ? AND ts < ?) OR (ts >= ? AND ts < ?) GROUP BY 1"
      ") GROUP BY bucket ORDER BY bucket",
      joinCols(&seriesCol::rolledAgg), names, roll);
  return s;
}

}  // namespace

std::string seriesCol::name() const {
  switch (agg) {
    case Agg::avg:
      return fmt::format("s_{}", col);
    case Agg::max:
      return fmt::format("x_{}", col);
    case Agg::min:
      return fmt::format("i_{}", col);
  }
  return {};
}

std::string seriesCol::rawAgg() const {
  switch (agg) {
    case Agg::avg:
      return fmt::format("SUM({})/COUNT(*)", col);
    case Agg::max:
      return fmt::format("MAX({})", col);
    case Agg::min:
      // A 0 counts as no reading, so 0, 800, 1200 gives 800, and a bucket of zeros alone gives
      // NULL.
      return fmt::format("MIN(NULLIF({}, 0))", col);
  }
  return {};
}

std::string seriesCol::rollAgg() const {
  switch (agg) {
    case Agg::avg:
      return fmt::format("SUM({})", col);
    case Agg::max:
      return fmt::format("MAX({})", col);
    case Agg::min:
      return fmt::format("MIN(NULLIF({}, 0))", col);
  }
  return {};
}

std::string seriesCol::rolledAgg() const {
  switch (agg) {
    case Agg::avg:
      // Weighting by n keeps uneven minutes right: sums 400 over 4 samples and 900 over 1 give
      // 1300/5 = 260, where the mean of the two minute means would be 500. The division is between
      // integers and drops the fraction.
      return fmt::format("SUM({})/SUM(n)", name());
    case Agg::max:
      return fmt::format("MAX({})", name());
    case Agg::min:
      // Zeros already became NULL in the roll, and MIN skips NULL.
      return fmt::format("MIN({})", name());
  }
  return {};
}

std::span<const seriesCol> series_cols() { return kSeries; }

std::string joinCols(const std::function<std::string(const seriesCol&)>& f) {
  std::string out;
  for (const seriesCol& c : kSeries) {
    if (!out.empty()) out += ", ";
    out += f(c);
  }
  return out;
}

const SeriesStatements& series_statements() {
  static const SeriesStatements statements = build();
  return statements;
}

std::string rolled_1m_rule(std::string_view raw_table) {
  // The table name is pasted into the SQL, as a name cannot be bound.
  return fmt::format(
      "INSERT OR REPLACE INTO meta (key, value) VALUES ('rolled_1m', "
      "CASE WHEN EXISTS (SELECT 1 FROM {}) THEN '0' ELSE '1' END);",
      raw_table);
}

}  // namespace kestrane::store
