// The file layer every pool opens its databases through: SQLite's own unix layer, except that
// the write-ahead log's index ("-shm") is fully allocated before SQLite may store into it.
//
// SQLite maps the index into memory and writes it through the map. When it grows the file it
// writes one byte at the end of each 4 KiB memory page; on a file system with smaller blocks
// (a small ext4 has 1 KiB blocks) the rest of each page stays a hole, and the first store
// into a hole on a full disk needs a block the file system cannot give: the kernel then stops
// the process with SIGBUS, inside SQLite, with nothing logged. Here every region SQLite maps
// is allocated whole (fallocate) before SQLite sees it; when that fails the map is refused
// with SQLITE_FULL, which reaches the caller as "database or disk is full".
//
// The allocation needs a descriptor of the index. Closing any descriptor of a file drops every
// POSIX lock this process holds on it, SQLite's included, so the layer opens one descriptor
// per index and keeps it while any connection of the process may have that index mapped
// (counted per database file, by device and inode, as SQLite counts its own); it is closed
// only after the last connection has unmapped, under the same lock that guards the count,
// so no lock is ever dropped under a live connection.
//
// Thread safety: vfs_name() may be called from any thread; the layer registers once.
#pragma once

namespace kestrane::platform::sqlite {

// The name of the file layer to pass to sqlite3_open_v2; registers it on the first call.
const char* vfs_name();

}  // namespace kestrane::platform::sqlite
