/*
 * Loads or creates a 32-byte key and uses it to seal and open strings with AES-256-GCM. Load reads
 * the key file, or makes one when it is absent, and hands the decoded bytes to New. Seal and Open
 * work on raw bytes; SealText and OpenText add and remove the text form around them. Copies of a
 * Key share one Material, wiped when the last copy goes. Open depends on the exact layout Seal
 * writes, so the two must change together.
 */
#include "secrets/key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/text.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::secrets {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// "op path: reason", the reason as the C library words it but starting in lower case, like
// every other message of the service.
std::string os_error(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    // The cast keeps tolower defined for bytes above 127, which are negative where char is signed.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return std::string(op) + " " + path + ": " + reason;
}

// Owns one cipher context and frees it on every way out of Seal and Open. Copying is deleted
// because two owners would free the same pointer. p is null when allocation fails, so it is tested
// before use.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

unsigned char* ubytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads the whole file; errno-style failure in *err (0 on success).
std::string read_file(const std::string& path, int* err) {
  *err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return {};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      // What was read so far is still returned, so the caller must check *err before using the
      // text.
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Makes dir and its missing parents with mode 0750.
base::Result<void> make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return base::ok();
  std::filesystem::path built;
  for (const auto& part : dir) {
    // For /srv/a the loop tries /, /srv and /srv/a in turn; a part that already exists gives
    // EEXIST and keeps its mode.
    built /= part;
    if (::mkdir(built.c_str(), 0750) != 0 && errno != EEXIST) {
      return base::fail("secrets: " + os_error("mkdir", built.string(), errno));
    }
  }
  return base::ok();
}

// Writes a new key file so that it never exists half-written: the key goes to a temporary
// file beside it (mode 0600), is synced, and only then is linked in under the real name.
// link() refuses a name that appeared meanwhile (another process's key, kept) and never
// follows a planted link. A kill at any moment leaves either no key file or a whole one.
base::Result<void> create_key_file(const std::string& path, std::string_view text, bool* raced) {
  *raced = false;
  // mkstemp fills in the X's in place, so tmp then holds the real name. It sits beside path
  // because a hard link cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // 0600, O_EXCL
  if (fd < 0) return base::fail("secrets: " + os_error("open", path, errno));
  // The error number arrives by value, so close and unlink cannot overwrite it before it is
  // reported.
  auto give_up = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail("secrets: " + os_error(op, path, e));
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("write", errno);
  // give_up is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail("secrets: " + os_error("write", path, e));
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink can change errno. After a successful link the data stays reachable under
  // path.
  int e = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Nothing of text was stored in this case, so the caller must read the file that is there.
    if (e == EEXIST) {
      *raced = true;
      return base::ok();
    }
    return base::fail("secrets: " + os_error("link", path, e));
  }
  // The new name must survive a crash too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::ok();
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
struct Key::Material {
  std::array<unsigned char, kKeySize> bytes{};
  ~Material() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

base::Result<Key> New(std::string_view raw) {
  if (raw.size() != kKeySize) {
    return base::fail(base::ErrKind::invalid,
                      "secrets: invalid key size " + std::to_string(raw.size()));
  }
  auto m = std::make_shared<Key::Material>();
  std::memcpy(m->bytes.data(), raw.data(), kKeySize);
  Key k;
  // The bytes are filled in before this point; m_ points to const, so they stay fixed from here
  // on. A default-constructed Key has a null m_, which Seal and Open refuse.
  k.m_ = std::move(m);
  return k;
}

base::Result<std::string> Key::Seal(std::string_view plaintext) const {
  if (!m_) return base::fail("secrets: no key");
  // EVP takes lengths as int, and Open refuses a sealed value over INT_MAX. The limit is
  // 2147483647 - 12 - 16 = 2147483619 bytes.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize) {
    return base::fail("secrets: value too large to seal");
  }
  // Drawn anew for each call, because repeating a nonce under one key breaks both the secrecy and
  // the authentication of GCM.
  auto nonce = platform::random_bytes(kNonceSize);
  if (!nonce) return base::fail(nonce.error());

  // Three bytes of plaintext give 31: nonce at 0 to 11, ciphertext at 12 to 14, tag at 15 to 30.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce->data(), kNonceSize);
  CipherCtx ctx;
  int len = 0;
  unsigned char* body = ubytes(out) + kNonceSize;
  // The order matters: cipher first, then the nonce length, and only then the key and nonce that
  // are read by it.
  bool good = ctx.p != nullptr &&
              EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, m_->bytes.data(), ubytes(*nonce)) == 1;
  // An empty plaintext may have a null data pointer, so the update is skipped and len stays 0. The
  // final step still yields a tag, for 28 bytes in all.
  if (good && !plaintext.empty()) {
    good = EVP_EncryptUpdate(ctx.p, body, &len, ubytes(plaintext),
                             static_cast<int>(plaintext.size())) == 1;
  }
  int tail = 0;
  // GCM adds no padding, so the tag goes directly after the ciphertext. It can be fetched only
  // once the final call has succeeded.
  good = good && EVP_EncryptFinal_ex(ctx.p, body + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) == 1;
  if (!good) return base::fail("secrets: cannot seal");
  return out;
}

base::Result<std::string> Key::Open(std::string_view sealed) const {
  if (!m_) return base::fail("secrets: no key");
  if (sealed.size() < kNonceSize) return base::fail("secrets: sealed value too short");
  const auto refused = [] {
    return base::fail("secrets: cannot open: wrong key or corrupt value");
  };
  // With 12 to 27 bytes there is no room for a whole tag. Without this check the length of cipher
  // below would wrap around; at exactly 28 bytes cipher is empty.
  if (sealed.size() < kNonceSize + kTagSize) return refused();
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return refused();

  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(cipher.size(), '\0');

  CipherCtx ctx;
  int len = 0;
  bool good = ctx.p != nullptr &&
              EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, m_->bytes.data(), ubytes(nonce)) == 1;
  if (good && !cipher.empty()) {
    good = EVP_DecryptUpdate(ctx.p, ubytes(out), &len, ubytes(cipher),
                             static_cast<int>(cipher.size())) == 1;
  }
  int tail = 0;
  // The final call compares the tag, so the expected one must be set before it. Until that
  // succeeds, out holds unverified plaintext.
  good = good && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.p, ubytes(out) + len, &tail) == 1;
  if (!good) {
    // Never hand back plaintext whose tag did not verify.
    OPENSSL_cleanse(out.data(), out.size());
    return refused();
  }
  return out;
}

base::Result<std::string> Key::SealText(std::string_view plaintext) const {
  auto sealed = Seal(plaintext);
  if (!sealed) return base::fail(sealed.error());
  return std::string(kSealedPrefix) + platform::base64_std(*sealed);
}

base::Result<std::string> Key::OpenText(std::string_view text) const {
  // Plain text returns before the key is needed, so this works even for a Key without m_.
  if (!base::starts_with(text, kSealedPrefix)) return std::string(text);
  auto raw = platform::base64_std_decode(text.substr(kSealedPrefix.size()));
  if (!raw) return base::fail("secrets: cannot open: wrong key or corrupt value");
  return Open(*raw);
}

base::Result<Key> Load(const std::string& path) {
  int err = 0;
  std::string text = read_file(path, &err);
  // Only a missing file leads to a new key; any other read error is returned further down.
  if (err == ENOENT) {
    auto raw = platform::random_bytes(kKeySize);
    if (!raw) return base::fail(raw.error());
    std::string fresh = platform::base64_std(*raw) + "\n";
    OPENSSL_cleanse(raw->data(), raw->size());
    if (auto made = make_dirs(std::filesystem::path(path).parent_path()); !made) {
      return base::fail(made.error());
    }
    bool raced = false;
    if (auto wrote = create_key_file(path, fresh, &raced); !wrote) return base::fail(wrote.error());
    if (raced) {
      // Another process made the file first: its key is the one to use.
      text = read_file(path, &err);
    } else {
      // The new key takes the same decoding path as one read from disk. err still holds ENOENT
      // here and would fail the check below if not cleared.
      text = fresh;
      err = 0;
    }
    OPENSSL_cleanse(fresh.data(), fresh.size());
  }
  if (err != 0) return base::fail("secrets: " + os_error("open", path, err));
  // An empty file is what an interrupted write of an older version left behind: say what it
  // is rather than calling it a bad key.
  if (base::trim(text).empty()) {
    return base::fail(
        base::ErrKind::invalid,
        "secrets: " + path + " is empty: it holds no key (remove it to make a new one)");
  }

  auto raw = platform::base64_std_decode(base::trim(text));
  OPENSSL_cleanse(text.data(), text.size());
  // New checks the size as well, but a check here lets the message name the file.
  if (!raw || raw->size() != kKeySize) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return base::fail(base::ErrKind::invalid,
                      "secrets: " + path + " does not hold a 32-byte base64 key");
  }
  // New copies the bytes, so raw can be wiped whether or not the call succeeded.
  auto key = New(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

}  // namespace kestrane::secrets
