/*
 * Maps database failures onto the store's own errors, telling refused constraints apart by
 * SQLite's message text.
 */
#include "store/frame/errors.hpp"

#include <string>

namespace kestrane::store {

using base::ErrKind;
using base::Error;

bool isUnique(const Error& err) {
  // Searches within the message because SQLite adds the column after this text, as in "UNIQUE
  // constraint failed: domains.name", and wrapping may put more in front.
  return err.message().find("UNIQUE constraint failed") != std::string::npos;
}

bool isFK(const Error& err) {
  return err.message().find("FOREIGN KEY constraint failed") != std::string::npos;
}

std::string named(std::string_view kind, std::int64_t id) {
  return std::string(kind) + " #" + std::to_string(id);
}

Error mapErr(std::string_view what, const Error& err) {
  if (err.is(ErrKind::none)) return err;
  if (err.is(ErrKind::no_rows)) return Error::NotFound().wrap(what);
  if (isUnique(err)) return Error::Conflict().wrap(what);
  if (isFK(err)) {
    return Error::NotFound().wrap(std::string(what) + ": references something that does not exist");
  }
  return err.wrap(what);
}

}  // namespace kestrane::store
