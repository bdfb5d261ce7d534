#include "auth/password.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::auth {

namespace {

constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kParallelism = 2;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kKeyLen = 32;

struct Params {
  std::uint32_t memory = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
};

// One "name=value" field with the value within max.
bool read_field(std::string_view field, std::string_view name, std::uint64_t max,
                std::uint32_t* out) {
  if (!base::starts_with(field, name) || field.size() <= name.size() || field[name.size()] != '=') {
    return false;
  }
  std::int64_t v = 0;
  if (!base::parse_int(field.substr(name.size() + 1), &v)) return false;
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// "m=<memory>,t=<passes>,p=<parallelism>": memory and passes 32-bit, parallelism 8-bit.
bool read_params(std::string_view text, Params* p) {
  const auto f = base::split(text, ",");
  if (f.size() != 3) return false;
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  return read_field(f[0], "m", u32, &p->memory) && read_field(f[1], "t", u32, &p->passes) &&
         read_field(f[2], "p", std::numeric_limits<std::uint8_t>::max(), &p->parallelism);
}

constexpr std::string_view kBusy = "password: hashing is busy";

// The slots in use, by whom, and the callers of each kind waiting for one.
struct Slots {
  std::mutex mu;
  std::condition_variable freed;
  int used = 0;               // guarded by mu
  int anonymous = 0;          // guarded by mu
  int anonymous_waiting = 0;  // guarded by mu
  int known = 0;              // guarded by mu
  // Guarded by mu: the known callers waiting, by the ticket each drew; the lowest goes first.
  std::set<std::uint64_t> known_waiting;
  std::uint64_t next_ticket = 0;  // guarded by mu
};
Slots& slots() {
  static Slots s;
  return s;
}
std::atomic<int> waiting{0};
std::atomic<int> running{0};
std::atomic<int> peak{0};
std::atomic<std::int64_t> done{0};
std::atomic<std::int64_t> typical_ns{0};  // a running mean over about the last eight hashes

// The derived key; "hashing is busy" when the machine lacked the memory or threads for it at
// the moment (a caller tries again later, and a person is not told a right password is
// wrong), any other failure when the library refuses the parameters.
base::Result<std::string> derive(std::string_view password, std::string_view salt, const Params& p,
                                 std::size_t key_len) {
  std::string key(key_len, '\0');
  std::string pwd(password);
  std::string sal(salt);
  // Counted around the hash itself, not the slot, so the figures show what really ran at once.
  const int now = running.fetch_add(1) + 1;
  for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  const auto start = std::chrono::steady_clock::now();
  const auto run = [&](std::uint32_t threads) {
    argon2_context ctx{};
    ctx.out = reinterpret_cast<std::uint8_t*>(key.data());
    ctx.outlen = static_cast<std::uint32_t>(key.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = reinterpret_cast<std::uint8_t*>(sal.data());
    ctx.saltlen = static_cast<std::uint32_t>(sal.size());
    ctx.t_cost = p.passes;
    ctx.m_cost = p.memory;
    ctx.lanes = p.parallelism;
    ctx.threads = threads;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    return argon2id_ctx(&ctx);
  };
  int rc = run(p.parallelism);
  // The lanes run on threads of their own; with none to be had (a busy machine at its process
  // limit), they run one after another here, to the same key.
  if (rc == ARGON2_THREAD_FAIL) rc = run(1);
  if (p.memory == kMemoryKiB && p.passes == kPasses && p.parallelism == kParallelism) {
    const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    const std::int64_t before = typical_ns.load();
    typical_ns.store(before == 0 ? took : before + (took - before) / 8);
  }
  running.fetch_sub(1);
  done.fetch_add(1);
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) {
    return base::fail(base::ErrKind::deadline, std::string(kBusy));
  }
  if (rc != ARGON2_OK) return base::fail(std::string("password: ") + argon2_error_message(rc));
  return key;
}

}  // namespace

HashSlot::HashSlot(Asker who) : who_(who), held_(false) {
  Slots& s = slots();
  const bool anonymous = who == Asker::anonymous;
  const bool known = who == Asker::known;
  std::uint64_t ticket = 0;
  const auto free = [&] {
    if (s.used >= kHashSlots) return false;
    if (anonymous) return s.anonymous < kAnonymousSlots;
    if (known) {
      return s.known < kKnownSlots &&
             (s.known_waiting.empty() || *s.known_waiting.begin() == ticket);
    }
    return true;
  };
  std::unique_lock lock(s.mu);
  if (known) {
    ticket = s.next_ticket++;
    if (s.known_waiting.size() >= static_cast<std::size_t>(kKnownWaiting)) return;
    s.known_waiting.insert(ticket);
  }
  // Leaves the line of known callers, letting the next one look.
  const auto leave = [&] {
    if (!known) return;
    s.known_waiting.erase(ticket);
    s.freed.notify_all();
  };
  if (!free()) {
    // Callers of the two kinds beyond a few are refused at once: each holds a request of its
    // own.
    if (anonymous && s.anonymous_waiting >= kAnonymousWaiting) return;
    waiting.fetch_add(1);
    if (anonymous) ++s.anonymous_waiting;
    const auto patience = anonymous ? kAnonymousWait : known ? kKnownWait : kHashWait;
    const bool came = s.freed.wait_for(lock, patience, free);
    if (anonymous) --s.anonymous_waiting;
    waiting.fetch_sub(1);
    if (!came) {
      leave();
      return;
    }
  }
  leave();
  ++s.used;
  if (anonymous) ++s.anonymous;
  if (known) ++s.known;
  held_ = true;
}

HashSlot::~HashSlot() {
  if (!held_) return;
  Slots& s = slots();
  {
    std::lock_guard lock(s.mu);
    --s.used;
    if (who_ == Asker::anonymous) --s.anonymous;
    if (who_ == Asker::known) --s.known;
  }
  s.freed.notify_all();
}

base::Result<std::string> HashPassword(std::string_view password, Asker who) {
  auto salt = platform::random_bytes(kSaltLen);
  if (!salt) return base::fail(salt.error());
  const Params p{kMemoryKiB, kPasses, kParallelism};
  HashSlot slot(who);
  if (!slot) return base::fail(base::ErrKind::deadline, std::string(kBusy));
  auto key = derive(password, *salt, p, kKeyLen);
  if (!key) return base::fail(key.error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<int>(ARGON2_VERSION_13),
                     p.memory, p.passes, p.parallelism, platform::base64_std_raw(*salt),
                     platform::base64_std_raw(*key));
}

base::Result<bool> CheckPassword(std::string_view hash, std::string_view password, Asker who) {
  const auto parts = base::split(hash, "$");
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  Params p;
  if (!read_params(parts[3], &p)) return false;
  auto salt = platform::base64_std_raw_decode(parts[4]);
  auto stored = platform::base64_std_raw_decode(parts[5]);
  if (!salt || !stored) return false;
  if (p.memory == 0 || p.passes == 0 || p.parallelism == 0 || stored->empty()) return false;
  HashSlot slot(who);
  if (!slot) return base::fail(base::ErrKind::deadline, std::string(kBusy));
  auto key = derive(password, *salt, p, stored->size());
  if (!key) {
    if (HashBusy(key.error())) return base::fail(key.error());
    return false;
  }
  return platform::constant_time_equal(*key, *stored);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  return CheckPassword(hash, password).value_or(false);
}

bool HashBusy(const base::Error& err) {
  return err.is(base::ErrKind::deadline) && err.message() == kBusy;
}

base::Duration typicalHash() { return std::chrono::nanoseconds(typical_ns.load()); }

HashLoad hashLoad() { return HashLoad{waiting.load(), running.load(), peak.load(), done.load()}; }

void resetHashPeak() { peak.store(running.load()); }

}  // namespace kestrane::auth
