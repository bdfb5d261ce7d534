#include "platform/sqlite/vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace kestrane::platform::sqlite {

namespace shim {

constexpr const char* kName = "kestrane-unix";

// The index of one database file, shared by every connection of the process to it.
struct Index {
  int users = 0;  // connections that may have it mapped
  int fd = -1;    // our descriptor of the "-shm" file (-1: not opened yet)
};
using Identity = std::pair<dev_t, ino_t>;

// The lock guards the table and is held across SQLite's own map and unmap calls, so that
// counting a connection and SQLite's mapping (or unmapping) for it happen as one step.
std::mutex mu;
std::map<Identity, Index> indexes;  // guarded by mu

sqlite3_vfs* parent = nullptr;  // SQLite's unix layer, set once at registration

// A database file opened through the layer: our fields, then SQLite's own file record.
struct File {
  sqlite3_file base;   // base.pMethods is kMethods
  bool known = false;  // identity was read at open
  Identity id{};
  std::string shm_path;
  bool counted = false;  // holds one count on indexes[id]

  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// SQLite's record follows ours and needs the alignment SQLite gives the whole.
static_assert(sizeof(File) % 8 == 0);

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real(); }

// Allocates [offset, offset + length) of fd. A file system without fallocate keeps its old
// behaviour: there is nothing better to do there.
bool allocate(int fd, off_t offset, off_t length) {
  bool synced = false;
  for (;;) {
    if (::fallocate(fd, 0, offset, length) == 0) return true;
    if (errno == EINTR) continue;
    // Blocks just freed (SQLite empties the index when the first connection maps it) are not
    // handed out again before the file system commits their release: a sync does, then one
    // more try.
    if (errno == ENOSPC && !synced) {
      synced = true;
      (void)::fsync(fd);
      continue;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS;
  }
}

// Drops one connection's count; the descriptor closes with the last. Called with mu held and
// after SQLite's own unmap for the connection.
void release(File& f) {
  if (!f.counted) return;
  f.counted = false;
  auto it = indexes.find(f.id);
  if (it == indexes.end()) return;
  if (--it->second.users > 0) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  indexes.erase(it);
}

int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  File& me = *self(f);
  sqlite3_file* r = real(f);
  std::lock_guard lock(mu);
  errno = 0;
  int rc = r->pMethods->xShmMap(r, region, size, extend, pp);
  // SQLite grows a new index by writing a byte per page and answers a refusal as a broken
  // disk ("disk I/O error"); its errno, read at once, tells a full disk, answered as such.
  if (rc == SQLITE_IOERR_SHMSIZE && (errno == ENOSPC || errno == EDQUOT)) rc = SQLITE_FULL;
  if (!me.known) return rc;
  // Counted whatever the outcome: SQLite may keep its own record of the index even when the
  // map failed, and the descriptor must outlive every such record of this process.
  Index& idx = indexes[me.id];
  if (!me.counted) {
    me.counted = true;
    ++idx.users;
  }
  if (rc != SQLITE_OK || *pp == nullptr) return rc;
  if (idx.fd < 0) idx.fd = ::open(me.shm_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // An index we cannot open for writing is one SQLite maps read-only: nothing stores into it.
  if (idx.fd < 0) return rc;
  const off_t start = static_cast<off_t>(region) * size;
  if (!allocate(idx.fd, start, size)) {
    *pp = nullptr;
    // SQLite's own words for a want of space ("database or disk is full"), so that the store
    // tells a full disk from a broken one here as everywhere else.
    return SQLITE_FULL;
  }
  return rc;
}

int shmUnmap(sqlite3_file* f, int delete_flag) {
  std::lock_guard lock(mu);
  sqlite3_file* r = real(f);
  int rc = r->pMethods->xShmUnmap(r, delete_flag);
  release(*self(f));
  return rc;
}

int close(sqlite3_file* f) {
  File& me = *self(f);
  sqlite3_file* r = real(f);
  if (me.counted) (void)shmUnmap(f, 0);  // SQLite unmaps before it closes; this is a backstop
  int rc = r->pMethods->xClose(r);
  me.~File();
  return rc;
}

int read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int checkReserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int deviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int shmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  return real(f)->pMethods->xFetch(real(f), off, n, pp);
}
int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

const sqlite3_io_methods kMethods = {
    3,
    close,
    read,
    write,
    truncate,
    sync,
    fileSize,
    lock,
    unlock,
    checkReserved,
    fileControl,
    sectorSize,
    deviceCharacteristics,
    shmMap,
    shmLock,
    shmBarrier,
    shmUnmap,
    fetch,
    unfetch,
};

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  // Only a main database file has an index; every other file is SQLite's own, unwrapped.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) {
    return parent->xOpen(parent, name, f, flags, out_flags);
  }
  File* me = new (f) File{};
  me->base.pMethods = nullptr;
  int rc = parent->xOpen(parent, name, me->real(), flags, out_flags);
  if (me->real()->pMethods == nullptr) {
    me->~File();
    f->pMethods = nullptr;
    return rc;
  }
  struct stat st {};
  if (rc == SQLITE_OK && ::stat(name, &st) == 0) {
    me->known = true;
    me->id = {st.st_dev, st.st_ino};
    me->shm_path = std::string(name) + "-shm";
  }
  me->base.pMethods = &kMethods;
  return rc;
}

// The rest is SQLite's unix layer unchanged.
int remove(sqlite3_vfs*, const char* name, int sync_dir) {
  return parent->xDelete(parent, name, sync_dir);
}
int access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return parent->xAccess(parent, name, flags, out);
}
int fullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return parent->xFullPathname(parent, name, n, out);
}
void* dlOpen(sqlite3_vfs*, const char* name) { return parent->xDlOpen(parent, name); }
void dlError(sqlite3_vfs*, int n, char* msg) { parent->xDlError(parent, n, msg); }
void (*dlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return parent->xDlSym(parent, h, sym);
}
void dlClose(sqlite3_vfs*, void* h) { parent->xDlClose(parent, h); }
int randomness(sqlite3_vfs*, int n, char* out) { return parent->xRandomness(parent, n, out); }
int sleep(sqlite3_vfs*, int us) { return parent->xSleep(parent, us); }
int currentTime(sqlite3_vfs*, double* t) { return parent->xCurrentTime(parent, t); }
int lastError(sqlite3_vfs*, int n, char* out) { return parent->xGetLastError(parent, n, out); }
int currentTime64(sqlite3_vfs*, sqlite3_int64* t) { return parent->xCurrentTimeInt64(parent, t); }
int setSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return parent->xSetSystemCall(parent, name, p);
}
sqlite3_syscall_ptr getSystemCall(sqlite3_vfs*, const char* name) {
  return parent->xGetSystemCall(parent, name);
}
const char* nextSystemCall(sqlite3_vfs*, const char* name) {
  return parent->xNextSystemCall(parent, name);
}

sqlite3_vfs vfs{};

const char* registerOnce() {
  sqlite3_initialize();
  parent = sqlite3_vfs_find("unix");
  // The layer is written for SQLite's unix layer with its version-3 methods; anything else is
  // used as it is.
  if (parent == nullptr || parent->iVersion < 3) return nullptr;
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(sizeof(File)) + parent->szOsFile;
  vfs.mxPathname = parent->mxPathname;
  vfs.zName = kName;
  vfs.xOpen = open;
  vfs.xDelete = remove;
  vfs.xAccess = access;
  vfs.xFullPathname = fullPathname;
  vfs.xDlOpen = dlOpen;
  vfs.xDlError = dlError;
  vfs.xDlSym = dlSym;
  vfs.xDlClose = dlClose;
  vfs.xRandomness = randomness;
  vfs.xSleep = sleep;
  vfs.xCurrentTime = currentTime;
  vfs.xGetLastError = lastError;
  vfs.xCurrentTimeInt64 = currentTime64;
  vfs.xSetSystemCall = setSystemCall;
  vfs.xGetSystemCall = getSystemCall;
  vfs.xNextSystemCall = nextSystemCall;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return kName;
}

}  // namespace shim

const char* vfs_name() {
  static const char* name = shim::registerOnce();
  return name;
}

}  // namespace kestrane::platform::sqlite
