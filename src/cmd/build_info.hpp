// The build's identity: the version, the commit it was built from ("unknown" outside a git
// checkout) and the UTC time of the first build at that commit. The values live in a source
// file generated at build time.
#pragma once

namespace kestrane::cmd::build_info {

extern const char kVersion[];
extern const char kCommit[];
extern const char kBuilt[];

}  // namespace kestrane::cmd::build_info
