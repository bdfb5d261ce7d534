// Password hashing for console accounts: Argon2id in its usual encoded text form,
//   $argon2id$v=19$m=65536,t=2,p=2$<salt>$<key>
// with the salt and the derived key in standard base64 without padding. New hashes use 64 MiB,
// 2 passes, parallelism 2, a 16-byte random salt and a 32-byte key; verification reads the
// parameters from the text, so hashes made with other parameters still verify.
//
// Each hash takes about 64 MiB of memory and tens of milliseconds of processor time by design,
// so every hash of the process, whoever asks for it (an account made or changed, a sign-in, the
// proof of one's own password, a reset), runs in one of kHashSlots slots shared by the whole
// process. Callers come in three kinds. Anonymous ones (resets, and sign-ins from addresses
// that failed lately: see auth/admission.hpp) hold at most kAnonymousSlots slots, and at most
// kAnonymousWaiting more wait for one. Known sign-ins (from an address without recent
// failures) hold at most kKnownSlots slots of their own, taken in the order they asked, so
// that no flood of failing senders shuts real people out. Neither kind can take the
// hashing from accounts already signed in (their own-account proof, a password change, an
// administrator's), which always find a slot. A caller waits at most kHashWait (anonymous:
// kAnonymousWait, known: kKnownWait) for a slot; past it, or when too many of its kind wait
// already, the call fails with ErrKind::deadline ("password: hashing is busy"), which callers
// answer as "try again in a few seconds", never by waiting longer. All functions may be called from
// any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::auth {

// How many hashes may run at once (each holds 64 MiB while it runs), how many of them anonymous
// and known sign-ins may hold, and how many more of each kind may wait. The two kinds together
// leave a slot to signed-in accounts.
inline constexpr int kHashSlots = 5;
inline constexpr int kAnonymousSlots = 2;
inline constexpr int kAnonymousWaiting = 4;
inline constexpr int kKnownSlots = 2;
inline constexpr int kKnownWaiting = 16;
static_assert(kAnonymousSlots + kKnownSlots < kHashSlots);
// The longest a caller waits for a free slot; an anonymous one, which holds a request slot of
// its own meanwhile, waits less, and a known sign-in, which a person waits for, longer.
inline constexpr std::chrono::milliseconds kHashWait{2000};
inline constexpr std::chrono::milliseconds kAnonymousWait{500};
inline constexpr std::chrono::milliseconds kKnownWait{8000};

// Who asks for a hash: a signed-in account (or the service itself), anybody (a reset by a
// link, a sign-in from an address that failed lately), or a known sign-in (from an address
// without recent failures).
enum class Asker { account, anonymous, known };

// One of the process's hashing slots, held for the life of the value: taken at construction
// after a wait of at most kHashWait (kAnonymousWait), false when none came free. HashPassword
// and CheckPassword hold one while they hash; holding one elsewhere keeps a hash from running.
class HashSlot {
 public:
  explicit HashSlot(Asker who = Asker::account);
  ~HashSlot();
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Asker who_;
  bool held_;
};

// How long a hash with the default parameters takes here lately (a running mean of the last
// ones; zero before the first). Answers that must not be told from a checked password by their
// time wait this long.
base::Duration typicalHash();

// The encoded Argon2id hash of a password under a fresh random salt. Fails when the random
// source or the hashing library does, or when no slot came free in time (ErrKind::deadline).
base::Result<std::string> HashPassword(std::string_view password, Asker who = Asker::account);

// Whether the password matches the encoded hash. Any malformed text (wrong number of "$"
// parts, another algorithm, unreadable or zero parameters, bad base64, an empty key) gives
// false, never an error; the only error is no slot free in time (ErrKind::deadline). The
// derived and stored keys are compared in constant time.
base::Result<bool> CheckPassword(std::string_view hash, std::string_view password,
                                 Asker who = Asker::account);

// CheckPassword with a busy service read as no match: for callers with nobody to tell.
bool VerifyPassword(std::string_view hash, std::string_view password);

// Whether an error of the two calls above means only that every slot was busy.
bool HashBusy(const base::Error& err);

// What the hashing has seen, for the service's own figures and for tests: the callers waiting
// for a slot, the hashes running now, the most that ran at once since the last resetHashPeak,
// and how many have run in all.
struct HashLoad {
  int waiting = 0;
  int running = 0;
  int peak = 0;
  std::int64_t done = 0;
};
HashLoad hashLoad();
void resetHashPeak();

}  // namespace kestrane::auth
