/*
 * Swaps a result's extra between its JSON text and the compact form kept in a month file. Packing
 * splits the text into a template and its numbers, finds or inserts the template's row, and writes
 * the row's id ahead of the numbers; unpacking reads the id, fetches the template and fills the
 * numbers back in. Both directions share caches hung on the file, which forgetTemplates must clear
 * after a rollback.
 */
#include "store/results/results_extra.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "store/frame/errors.hpp"
#include "store/results/extras.hpp"

namespace kestrane::store {

namespace {

// The template caches of one results file (kept on the file through Extensions).
struct tplCaches {
  std::mutex mu;  // tplMu
  // Guarded by mu; each is created on first use and dropped whole by forgetTemplates.
  std::optional<std::unordered_map<std::string, std::int64_t>> ids;     // tplIDs
  std::optional<std::unordered_map<std::int64_t, std::string>> names;   // tplNames
  // Counts inserts of transactions that may not have committed yet, so a rollback leaves it too
  // high until it is dropped.
  std::optional<std::unordered_map<std::int64_t, std::int64_t>> count;  // tplCount
};

// A view, not a copy: the string must outlive the query. SQLite never finds a TEXT equal to a
// BLOB, so look-up and insert both have to bind the template through this.
std::span<const std::uint8_t> blobOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string textOf(const sql::Bytes& b) { return std::string(b.begin(), b.end()); }

const char* typeName(const sql::Value& v) {
  switch (v.index()) {
    case 0:
      return "nil";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    default:
      return "[]uint8";
  }
}

}  // namespace

// The text is returned unchanged when it carries DNS views, when packJSON gives nothing, or when
// the target has used up its templates.
Result<sql::Value> packResultExtra(file& f, Tx& tx, std::int64_t target, std::string_view text) {
  if (carriesDNSViews(text)) return sql::Value(std::string(text));
  auto packed = packJSON(text);
  if (!packed) return sql::Value(std::string(text));

  auto& c = f.ext<tplCaches>();
  std::lock_guard lock(c.mu);
  if (!c.ids) c.ids.emplace();
  if (!c.count) c.count.emplace();

  std::int64_t id = 0;
  if (auto hit = c.ids->find(packed->tpl); hit != c.ids->end()) {
    id = hit->second;
  } else {
    // The look-up ignores the target, so a template serves every target in the file but counts
    // only against the one that inserted it.
    auto found = tx.query("SELECT id FROM results_tpl WHERE tpl = ?", blobOf(packed->tpl))
                     .one<std::int64_t>();
    if (found) {
      id = *found;
    } else if (!found.error().is(base::ErrKind::no_rows)) {
      return base::fail(found.error());
    } else {
      std::int64_t n = 0;
      if (auto known = c.count->find(target); known != c.count->end()) {
        n = known->second;
      } else {
        auto counted = tx.query("SELECT COUNT(*) FROM results_tpl WHERE target = ?", target)
                           .one<std::int64_t>();
        if (!counted) return base::fail(counted.error());
        n = *counted;
      }
      // With 499 templates the insert still happens and makes 500; the next new shape stays text.
      // Shapes already in the table were matched above and still pack.
      if (n >= kMaxTemplatesPerTarget) {
        (*c.count)[target] = n;
        return sql::Value(std::string(text));
      }
      auto ins = tx.exec("INSERT INTO results_tpl (target, tpl) VALUES (?,?)", target,
                         blobOf(packed->tpl));
      if (!ins) return base::fail(ins.error());
      id = ins->last_id;
      (*c.count)[target] = n + 1;
    }
    (*c.ids)[packed->tpl] = id;
  }

  std::string out;
  putUvarint(out, static_cast<std::uint64_t>(id));
  out += packNums(packed->nums);
  return sql::Value(sql::Bytes(out.begin(), out.end()));
}

Result<std::int64_t> packedTemplateID(const sql::Bytes& blob) {
  std::string_view view(reinterpret_cast<const char*>(blob.data()), blob.size());
  size_t pos = 0;
  auto id = readUvarint(view, &pos);
  // An id above INT64_MAX would turn negative in the cast below.
  if (!id || *id > static_cast<std::uint64_t>(INT64_MAX)) return base::fail(ErrPackedExtra());
  return static_cast<std::int64_t>(*id);
}

Result<std::string> unpackResultExtra(file& f, const sql::Value& stored) {
  if (std::holds_alternative<std::nullptr_t>(stored)) return std::string();
  if (const auto* text = std::get_if<std::string>(&stored)) return *text;
  const auto* blob = std::get_if<sql::Bytes>(&stored);
  if (blob == nullptr) {
    return base::fail(std::string("result extra: unexpected ") + typeName(stored));
  }
  std::string_view view(reinterpret_cast<const char*>(blob->data()), blob->size());
  size_t pos = 0;
  // Leaves pos just past the id, where the packed numbers begin.
  auto id = readUvarint(view, &pos);
  if (!id || *id > static_cast<std::uint64_t>(INT64_MAX)) return base::fail(ErrPackedExtra());
  auto tpl = templateByID(f, static_cast<std::int64_t>(*id));
  if (!tpl) return base::fail(tpl.error());
  return unpackJSON(*tpl, view.substr(pos));
}

Result<std::string> templateByID(file& f, std::int64_t id) {
  auto& c = f.ext<tplCaches>();
  {
    std::lock_guard lock(c.mu);
    if (c.names) {
      if (auto hit = c.names->find(id); hit != c.names->end()) return hit->second;
    }
  }
  auto row = f.db().query("SELECT tpl FROM results_tpl WHERE id = ?", id).one<sql::Bytes>();
  if (!row) return base::fail(row.error().wrap(named("result template", id)));
  std::string tpl = textOf(*row);
  // The lock was free during the query, so forgetTemplates may have reset the map or another
  // reader created it; hence the second test.
  std::lock_guard lock(c.mu);
  if (!c.names) c.names.emplace();
  (*c.names)[id] = tpl;
  return tpl;
}

void forgetTemplates(file& f) {
  auto& c = f.ext<tplCaches>();
  std::lock_guard lock(c.mu);
  c.ids.reset();
  c.names.reset();
  c.count.reset();
}

}  // namespace kestrane::store
