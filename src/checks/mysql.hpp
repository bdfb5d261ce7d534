// The MySQL check: logs in to a MySQL or MariaDB server on each address family of its host,
// runs one query and counts its rows, so that a server that accepts connections but refuses
// the monitoring account, or no longer answers queries, is noticed.
//
// The password is kept with the parameters only sealed ("password_sealed"); it is opened for
// each run into Password, which is never encoded into JSON, a key, a log or a result. The
// connection goes only to the address that resolution vetted, never to a name, and never
// over TLS. Plain functions without state; safe on any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "checks/checks.hpp"

namespace kestrane::checks {

struct MySQLParams {
  std::string Host;            // "host": name or literal address
  int Port = 0;                // "port": <= 0 means 3306
  std::string User;            // "user" (always written)
  std::string Database;        // "database": selected at login
  std::string Query;           // "query": empty means "SELECT 1"
  int Family = 0;              // "family"
  std::string PasswordSealed;  // "password_sealed": base64 of the password sealed with the key
  std::string Password;        // the opened password; never in JSON

  int port() const { return Port > 0 ? Port : 3306; }
  std::string query() const { return Query.empty() ? "SELECT 1" : Query; }
  // "mysql:" and the canonical JSON with the sealed password blanked, so that monitors
  // differing only in their password share one target.
  std::string Key() const;
};

// One result per resolved address; one when resolution fails. Password must already be open.
std::vector<Result> MySQL(const base::Context& ctx, Options o, MySQLParams p, base::Time now);

// Opens sealed password text (base64 of a sealed value) into the clear password.
using SealedOpener = std::function<base::Result<std::string>(std::string_view sealed)>;

// Opens PasswordSealed (when set) with open, then runs MySQL. A password that does not open
// gives the run's one result, "unknown", class "protocol", "cannot open the sealed password: "
// and the opener's text, and no connection is made.
std::vector<Result> MySQLSealed(const base::Context& ctx, Options o, MySQLParams p, base::Time now,
                                const SealedOpener& open);

// The test of one address.
Result mysqlOne(const base::Context& ctx, const Options& o, const MySQLParams& p,
                const Address& address, base::Time now);

// A failed login or ping as the driver reported it.
struct MySQLError {
  unsigned number = 0;     // the driver's or the server's error number; 0 when none
  std::string text;        // the driver's text
  bool timed_out = false;  // the run's deadline or a socket time-out ended the step
};
// "protocol" for a refused login ("Access denied") or any server error; else the class of the
// network failure: "timeout", "dns" or "connect".
std::string mysqlClass(const MySQLError& e);

}  // namespace kestrane::checks
