// Packed result extras in a results month file: the file's template table `results_tpl` and
// its in-memory caches.
//
// A packed extra is stored in the `extra` column as a BLOB: the template's id (uvarint), then
// the packed numbers (see extras.hpp). Each distinct template is stored once per file; a
// target adds at most 500 templates of its own to one file, further shapes stay plain text.
//
// Each file keeps three caches (template -> id, id -> template, target -> template count)
// under its own lock; they live as long as the `file` object and are rebuilt from the table
// on demand. packResultExtra runs inside a write transaction of the file (so under its write
// lock) and takes the cache lock after it; unpackResultExtra and templateByID are for readers
// on the pool and never hold the cache lock across a query. After a failed write transaction
// that may have inserted templates, call forgetTemplates: the cached ids would otherwise name
// rows that were rolled back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

// The most templates one target adds to one results file.
inline constexpr std::int64_t kMaxTemplatesPerTarget = 500;

// The value to store for an extra: the text itself, or a BLOB (sql::Bytes) of the template id
// and the packed numbers. Failures of the template look-up, count or insert are returned
// unchanged and fail the caller's transaction.
base::Result<sql::Value> packResultExtra(file& f, Tx& tx, std::int64_t target,
                                         std::string_view text);

// The JSON text of a stored extra: NULL and '' give "", other text is returned as it is, a
// BLOB is unpacked (ErrPackedExtra when malformed, "result template #<id>: <cause>" when its
// template cannot be read), any other storage class is "result extra: unexpected <type>".
base::Result<std::string> unpackResultExtra(file& f, const sql::Value& stored);

// The template with this id, from the cache or the file (on the pool).
base::Result<std::string> templateByID(file& f, std::int64_t id);

// The template id a packed extra starts with; ErrPackedExtra when it is malformed.
base::Result<std::int64_t> packedTemplateID(const sql::Bytes& blob);

// Drops the three template caches of the file.
void forgetTemplates(file& f);

}  // namespace kestrane::store
