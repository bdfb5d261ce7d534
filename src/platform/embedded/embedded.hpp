// The embedded file tree: data folders compiled into the executable (signatures/, networks/,
// templates/, static/, packs/), read by their path relative to the source root
// ("signatures/cdn.yaml").
//
// Tree is the read-only interface the loaders take, so that tests can hand them a tree of
// their own (MemoryTree). The built-in tree lives for the whole process and may be read from
// any thread; a MemoryTree may be read from several threads once it is filled.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform::embedded {

class Tree {
 public:
  virtual ~Tree() = default;
  // The content of a file, nullopt when there is no file of that path.
  virtual std::optional<std::string_view> file(std::string_view path) const = 0;
  // Every file path of the tree, sorted byte-wise.
  virtual std::vector<std::string> paths() const = 0;

  // The names directly in dir ("signatures"), sorted; a folder's name ends in "/".
  std::vector<std::string> list(std::string_view dir) const;
  // The files under dir in walk order: each folder's entries by name, a folder's contents
  // in place of its name, depth first.
  std::vector<std::string> walk(std::string_view dir) const;
};

// The tree compiled into the executable.
const Tree& builtin();
// Shorthands on the built-in tree.
std::optional<std::string_view> file(std::string_view path);
std::vector<std::string> list(std::string_view dir);

// A tree held in memory.
class MemoryTree : public Tree {
 public:
  void add(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }
  std::optional<std::string_view> file(std::string_view path) const override;
  std::vector<std::string> paths() const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace kestrane::platform::embedded
