// Page signatures: recognising answers that come from somewhere other than the site itself
// (an edge network's error or challenge page, a hosting panel's default or suspended page, a
// web server's welcome page, a content system's maintenance or fatal-error page, or the
// operator's own maintenance page).
//
// Signatures are read from YAML files, leniently (unknown keys are ignored): the files built
// into the executable under signatures/ and any "*.yaml" in the operator's directory. A bad
// file fails the whole Load. The Set is built once at start and only read afterwards: Match
// may run on many threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/embedded/embedded.hpp"

namespace re2 {
class RE2;
}

namespace kestrane::signatures {

// One signature, as read from its file.
struct Signature {
  std::string ID;
  std::string Class;  // maintenance, coming-soon, suspended, default, parked, error, challenge
  std::string Software;
  std::vector<int> Status;  // empty = any status
  // Header name → text the value must contain ("" = any non-empty value); both lower case.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::vector<std::string> BodyAny;    // texts, case-sensitive
  std::vector<std::string> BodyRegex;  // patterns, at most 1,024 bytes each
  std::string Title;
  int Weight = 0;
  std::string File;  // the path in the built-in tree, or in the directory
  std::vector<std::shared_ptr<const re2::RE2>> patterns;  // BodyRegex compiled, in order
};

// What Match answers.
struct Match {
  std::string ID;
  std::string Class;
  std::string Software;
};

// A header of an answer: name and value.
using Header = std::pair<std::string, std::string>;

class Set {
 public:
  // The service's own maintenance page (configuration key maintenance_marker).
  std::string MarkerHeader;
  std::string MarkerValue;
  std::string MarkerBody;

  // Reads one file and appends its signatures; a bad signature fails the whole file, and
  // then nothing of it is added.
  base::Result<void> add(std::string_view file, std::string_view content);
  // Sorts by weight, highest first, keeping the loading order among equals.
  void sort();

  // The first signature the answer passes, after the service's own marker; nullopt when none.
  // Headers are looked up by name without regard to case (the first of a name counts).
  std::optional<struct Match> Match(int status, std::span<const Header> headers,
                                    std::string_view body, std::string_view title) const;

  const std::vector<Signature>& signatures() const { return sigs_; }

 private:
  std::vector<Signature> sigs_;
};

// The built-in signatures (the "signatures/" folder of tree, when a tree is given) followed
// by the "*.yaml" files directly in dir (when not empty; a missing directory has none), in
// testing order. The first failure ends loading.
base::Result<Set> Load(const platform::embedded::Tree* tree, std::string_view dir);

}  // namespace kestrane::signatures
