// The YAML side of the inventory document: a bounded reader and a plain writer.
//
// The reader takes one document into a compact tree. Outside input decides its size, so it is
// bounded as it is read: every node counts, an alias as many nodes as it stands for each time
// it appears, against kMaxNodes, and no node may sit deeper than kMaxDepth, aliases expanded.
// A few KiB of nested aliases that would stand for billions of nodes are refused as soon as
// the count passes the cap, and nothing ever walks more than kMaxNodes nodes or recurses
// deeper than kMaxDepth. The reader may also run at most 256 KiB ahead of the last node it
// reported, since what it holds unplaced costs memory per bracket: a flow collection or a
// scalar longer than that is refused, which block style never needs. Plain scalars are read by the
// YAML 1.2 core schema (integers stay integers), quoted ones as texts.
//
// The writer writes block style with two spaces a level, non-ASCII as it is, and quotes every
// text that would read back as anything but that same text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrane::api::yamldoc {

inline constexpr std::uint32_t kMaxNodes = 1'000'000;
inline constexpr int kMaxDepth = 64;

// What a scalar reads as.
enum class Scalar : std::uint8_t { null, boolean, integer, floating, text };

struct Node {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  Scalar type = Scalar::null;  // scalars only
  std::uint8_t height = 0;     // levels below it, aliases expanded
  std::uint32_t line = 0;      // 1-based, for messages
  std::uint32_t column = 0;
  std::uint32_t size = 1;  // nodes it stands for, itself included
  std::string text;        // a scalar's text as written
  // Child node indices; a mapping alternates key and value. An alias is the index of the node
  // it names, so one node may be the child of several.
  std::vector<std::uint32_t> items;
};

struct Doc {
  std::vector<Node> nodes;
  bool empty = true;  // no document, or a document with no node
  std::uint32_t root = 0;

  const Node& at(std::uint32_t i) const { return nodes[i]; }
};

// The first document of text; whatever follows it is not read. Failures are bad("yaml: …").
base::Result<Doc> Read(std::string_view text);

// What a plain scalar reads as under the core schema.
Scalar Resolve(std::string_view plain);

// "yaml: line L, column C: what", as a bad() error.
base::Error Refuse(const Node& at, std::string_view what);

// A node as JSON: scalars by their type, sequences as arrays, mappings as objects (keys must
// be scalars, taken as written, and unique). Refuses what JSON cannot hold (.inf, .nan).
base::Result<nlohmann::json> ToJSON(const Doc& d, std::uint32_t node);

// A text as a YAML scalar: plain when it reads back as that same text, else double-quoted.
std::string Text(std::string_view s);
// Text, appended to out.
void AppendText(std::string& out, std::string_view s);
// A JSON scalar as YAML (numbers and booleans in their JSON form, which the core schema reads
// back alike); an empty object or array as {} or [].
std::string ScalarText(const nlohmann::json& v);
// Whether a value goes on its key's line: a scalar or an empty collection.
bool Inline(const nlohmann::json& v);
// Appends a non-empty collection in block style, two spaces a level, at indent; with
// on_dash the first line follows a "- " already written.
void WriteBlock(const nlohmann::json& v, int indent, bool on_dash, std::string& out);

}  // namespace kestrane::api::yamldoc
