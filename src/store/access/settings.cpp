/*
 * Keeps setting overrides as rows, checking the actor's scope before the database is touched.
 */
#include "store/access/settings.hpp"

#include "store/frame/file.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

base::Result<void> SetSetting(Store& s, const Scope& actor, std::string_view key,
                              std::string_view value) {
  // The write check comes first, so an actor that is both read-only and limited gets the read-only
  // error.
  if (auto ok = needWrite(actor); !ok) return ok;
  if (auto ok = needGlobal(actor); !ok) return ok;
  return s.main().write([&](Tx& tx) -> base::Result<void> {
    // Deleting an absent key succeeds. The upsert keeps one row per key: saving "a" and then "b"
    // leaves only "b".
    auto done = value.empty() ? tx.exec("DELETE FROM settings WHERE key = ?", key)
                              : tx.exec(
                                    "INSERT INTO settings (key, value) VALUES (?,?) "
                                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                    key, value);
    if (!done) return base::fail(done.error());
    return base::ok();
  });
}

base::Result<std::map<std::string, std::string>> Settings(Store& s, const Scope& actor) {
  if (auto ok = needGlobal(actor); !ok) return base::fail(ok.error());
  std::map<std::string, std::string> out;
  auto rows =
      s.main().db().query("SELECT key, value FROM settings ORDER BY key").each([&](const Row& r) {
        // Columns are read by position, so this must follow the SELECT's order.
        out[r.text(0)] = r.text(1);
      });
  if (!rows) return base::fail(rows.error());
  return out;
}

}  // namespace kestrane::store
