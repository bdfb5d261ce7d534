// The engine's parse trees, contexts and escapers, shared by its source files only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/template.hpp"

namespace kestrane::platform::tmpl {

inline constexpr int kMaxNesting = 100;    // actions inside actions, parentheses included
inline constexpr int kMaxCalls = 100;      // template calls inside template calls
inline constexpr int kMaxJsonDepth = 256;  // arrays and objects written as JSON

enum class Builtin : std::uint8_t {
  none,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  and_,
  or_,
  not_,
  len,
  index,
  print,
  piece
};

struct Pipeline;

struct Operand {
  enum class Kind : std::uint8_t { dot, var, literal, func, paren };
  Kind kind = Kind::dot;
  std::string name;                 // variable name ("$x") or function name
  std::vector<std::string> fields;  // keys looked up in turn
  nlohmann::json literal;
  Builtin builtin = Builtin::none;
  const Func* func = nullptr;  // into the set's function map
  std::shared_ptr<const Pipeline> sub;
};

struct Command {
  std::vector<Operand> args;  // args[0] is the function when it is one
};

struct Pipeline {
  std::vector<std::string> decl;  // variables declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind : std::uint8_t { text, action, if_, range, with, call, brk, cont };
  Kind kind = Kind::text;
  int line = 0;
  int id = 0;  // actions: their index among the template's actions; calls: among its calls
  std::string text;
  Pipeline pipe;
  std::vector<Node> body, alt;  // alt: the else branch
  std::string callee;
};

struct Def {
  std::string name, file;
  std::vector<Node> body;
  int actions = 0, calls = 0;
};

// How an action's output is escaped.
enum class Esc : std::uint8_t {
  none,  // no output (a declaration)
  html,
  rcdata,
  attr,
  url_start,
  url_pre,
  url_path,
  url_query,
  js_value,
  js_string,
  css_value,
  css_string,
};

// One template analysed from one starting context.
struct Instance {
  const Def* def = nullptr;
  std::vector<Esc> esc;                  // by action id
  std::vector<const Instance*> callees;  // by call id
};

}  // namespace kestrane::platform::tmpl

namespace kestrane::platform::tmpl {

struct SetData {
  std::string name;
  std::shared_ptr<const FuncMap> funcs;
  std::map<std::string, std::shared_ptr<const Def>, std::less<>> defs;
  std::vector<std::unique_ptr<Instance>> instances;
  std::map<std::string, const Instance*, std::less<>> entries;  // from HTML text
};

struct BuilderData {
  std::string name;
  std::shared_ptr<const FuncMap> funcs;
  std::map<std::string, std::shared_ptr<const Def>, std::less<>> defs;
};

// Parses one file into definitions (parse.cpp).
base::Result<std::vector<std::shared_ptr<Def>>> parse_file(std::string_view set_name,
                                                           std::string_view file,
                                                           std::string_view text,
                                                           const FuncMap& funcs);
// Gives every action of every template its escaping (escape.cpp).
base::Result<void> analyse(SetData& set);

// Escapers (escapers.cpp): append the escaped form of a value's text to out.
void to_text(const nlohmann::json& v, std::string& out);
base::Result<void> write_json(const nlohmann::json& v, bool js_safe, std::string& out);
base::Result<void> escape_value(Esc esc, const Value& v, std::string& out);
// The same for a text (safe HTML aside, which only HTML text writes unescaped).
void escape_text(Esc esc, std::string_view text, std::string& out);

// A prepared page's open place: its bytes start at offset of the page's text.
struct Hole {
  std::size_t offset = 0;
  std::size_t mark = 0;  // the index of its mark
  Esc esc = Esc::none;
};

}  // namespace kestrane::platform::tmpl
