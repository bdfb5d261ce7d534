/*
 * Weighs month files by walking the state directory's kind/host/month tree, and rewrites a single
 * file to release its free pages. Storage merges both kinds into one row per host and month, while
 * dirsOf lists the hosts of one kind. mostlyFree and vacuum work on an open file through SQLite;
 * neither calls the other.
 */
#include "store/results/results_storage.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace fs = std::filesystem;

namespace {

std::optional<std::int64_t> hostName(const std::string& name) {
  std::int64_t v = 0;
  if (!base::parse_int(name, &v)) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t fileBytes(const std::string& path) {
  std::int64_t total = 0;
  // A "-wal" exists only at times, so a failed size query adds nothing instead of failing the sum.
  for (const std::string& p : {path, path + "-wal"}) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    if (!ec) total += static_cast<std::int64_t>(n);
  }
  return total;
}

Result<std::vector<std::int64_t>> dirsOf(const Store& s, std::string_view kind) {
  const fs::path root = s.dir() / std::string(kind);
  std::vector<std::pair<std::string, std::int64_t>> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A missing tree simply means no hosts; any other failure to open it is an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::int64_t>{};
  if (ec) return base::fail("open " + root.string() + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::fail("read " + root.string() + ": " + ec.message());
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    std::string name = it->path().filename().string();
    if (auto id = hostName(name)) found.emplace_back(name, *id);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // test sees the error; it is caught here.
  if (ec) return base::fail("read " + root.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());
  std::vector<std::int64_t> out;
  out.reserve(found.size());
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

// Unlike dirsOf, a directory that cannot be read ends only its own loop, so the figures come out
// lower and the call still succeeds.
Result<std::vector<StorageRow>> Storage(const Store& s) {
  std::map<std::pair<std::int64_t, std::string>, StorageRow> rows;
  for (std::string_view kind : {kKindResults, kKindMetrics}) {
    const fs::path root = s.dir() / std::string(kind);
    std::error_code ec;
    for (fs::directory_iterator h(root, ec), end; !ec && h != end; h.increment(ec)) {
      std::error_code ec2;
      if (!h->is_directory(ec2)) continue;
      auto host = hostName(h->path().filename().string());
      if (!host) continue;
      for (fs::directory_iterator m(h->path(), ec2); !ec2 && m != end; m.increment(ec2)) {
        const fs::path& p = m->path();
        // Also passes over "2026-03.db-wal", whose extension is ".db-wal"; fileBytes adds its size
        // to the main file's.
        if (p.extension() != ".db") continue;
        std::string month = p.stem().string();
        StorageRow& row = rows[{*host, month}];
        row.Host = *host;
        row.Month = month;
        (kind == kKindResults ? row.Results : row.Metrics) += fileBytes(p.string());
      }
    }
  }
  std::vector<StorageRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(), [](const StorageRow& a, const StorageRow& b) {
    // Text order is date order for zero-padded keys: "2026-03" sorts above "2025-12".
    if (a.Month != b.Month) return a.Month > b.Month;
    return a.Host < b.Host;
  });
  return out;
}

bool mostlyFree(file& f) {
  auto freePages = f.db().query("PRAGMA freelist_count").one<std::int64_t>();
  auto pages = f.db().query("PRAGMA page_count").one<std::int64_t>();
  if (!freePages || !pages || *pages == 0) return false;
  // 100 free pages of 1000 pass (1000 >= 1000), 99 do not. A failed query has already answered
  // false.
  return *freePages * 10 >= *pages;
}

Result<void> vacuum(file& f) {
  // begin() is the only way to hold the file's write lock, and it comes with an IMMEDIATE
  // transaction on one connection. VACUUM cannot run inside a transaction, so that one is
  // ended at once; the lock and the connection stay ours for every step, which matters
  // because temp_store is a setting of the connection.
  auto w = f.begin();
  if (!w) return base::fail(w.error());
  Tx& tx = w->tx();
  if (auto r = tx.script("COMMIT"); !r) return base::fail(r.error());
  (void)tx.script("PRAGMA wal_checkpoint(TRUNCATE)");
  // VACUUM builds a full copy of the database in temporary storage, which would otherwise sit in
  // memory.
  if (auto r = tx.script("PRAGMA temp_store = FILE"); !r) return base::fail(r.error());
  // The outcome is kept aside so that temp_store is put back and the log truncated even when the
  // rewrite fails.
  auto vac = tx.script("VACUUM");
  (void)tx.script("PRAGMA temp_store = MEMORY");
  (void)tx.script("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!vac) return base::fail(vac.error().wrap("store: " + f.path() + ": vacuum"));
  return base::ok();
}

}  // namespace kestrane::store
