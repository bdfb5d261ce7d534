// The sealing key: stored secrets (channel configurations, panel API keys, the mail password
// setting, database-check passwords, second-factor secrets) are kept sealed with one
// AES-256-GCM key that lives in a key file beside the configuration, never in the database.
//
// A sealed value is a fresh random 12-byte nonce, the ciphertext (as long as the plaintext)
// and the 16-byte tag, with no associated data: 28 bytes longer than the plaintext. Where a
// sealed value is kept as text it is "sealed:" followed by its standard padded base64.
//
// A Key is an immutable value: copies share nothing mutable, and Seal/Open may run on any
// number of threads at once with the same Key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrane::secrets {

// The prefix of a sealed value kept as text.
inline constexpr std::string_view kSealedPrefix = "sealed:";

class Key {
 public:
  // Encrypts and authenticates plaintext under a fresh nonce: nonce ‖ ciphertext ‖ tag.
  base::Result<std::string> Seal(std::string_view plaintext) const;
  // Verifies and decrypts a sealed value. A value sealed with another key, or changed or cut
  // in any way, fails; a value is never returned half-opened.
  base::Result<std::string> Open(std::string_view sealed) const;

  // "sealed:" + base64(Seal(plaintext)): the text form for settings.
  base::Result<std::string> SealText(std::string_view plaintext) const;
  // Opens a text that begins with "sealed:"; any other text is returned as it stands (a value
  // stored before it was sealed, or typed into the configuration file).
  base::Result<std::string> OpenText(std::string_view text) const;

 private:
  friend base::Result<Key> New(std::string_view raw);
  struct Material;
  std::shared_ptr<const Material> m_;
};

// A key from 32 raw bytes; another length is refused.
base::Result<Key> New(std::string_view raw);

// Reads the key file at path, creating it first when it does not exist: 32 random bytes
// written as standard padded base64 and a line feed, mode 0600, missing directories above it
// made with mode 0750. White space around the file's text is ignored. A file that does not
// hold exactly 32 bytes of base64 is refused, never replaced.
base::Result<Key> Load(const std::string& path);

}  // namespace kestrane::secrets
