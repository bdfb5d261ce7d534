// The administrative verbs: they act on the state directory of the machine they run on,
// without a running service. `token init` mints a global read-write API token, `user add`
// creates a console account with administrator rights and `user passwd` replaces an account's
// password. They are the way in for a fresh installation and the way back in for a
// locked-out operator.
//
// Each takes the arguments after its sub-verb and returns the exit status: 0 done, 1 a failure
// while acting (configuration, store, hashing, record), 2 a usage error or a password refused
// before anything is written. Every file the store creates under these verbs is private to
// the owner (file-creation mask 077). Each records an audit event naming the account or token,
// never the password or the token's secret. The token's secret goes to standard output only,
// so redirecting it captures just the secret.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "store/frame/store.hpp"

namespace kestrane::cmd {

int tokenInit(std::span<const std::string> args);
int userAdd(std::span<const std::string> args);
int userPasswd(std::span<const std::string> args);

// Opens the store for an administrative verb: the state directory when one is given (the
// configuration file is then not read), else the configuration's; sets the file-creation mask
// to 077 first.
base::Result<std::unique_ptr<store::Store>> openState(const std::string& config_path,
                                                      const std::string& state_dir);

// One line of standard input, read a byte at a time so that nothing after it is consumed,
// with surrounding white space trimmed; the terminal does not echo it. A read error is
// returned beside what was read.
struct Line {
  std::string text;
  base::Error err{base::ErrKind::none, ""};
};
Line readLine();

}  // namespace kestrane::cmd
