// The console's template engine: text with {{ }} actions, rendered over an nlohmann::json data
// model, with every output escaped for the place in the HTML page where it lands.
//
// Syntax
//   {{/* a comment */}}            nothing; may span lines
//   {{- x}} and {{x -}}            trim all white space (blank, tab, CR, LF) before, or after,
//                                  the action; the dash needs a blank beside it ("{{-3}}" is -3)
//   {{pipeline}}                   the pipeline's value, escaped for its context
//   {{if p}} a {{else if q}} b {{else}} c {{end}}
//   {{range p}} a {{else}} b {{end}}     a for each element of an array (in order) or entry of
//                                  an object (by key, byte-wise); b when there is none (null
//                                  counts as empty); anything else fails
//   {{range $e := p}}, {{range $i, $e := p}}   $i is the index (number) or key (text)
//   {{break}} {{continue}}         inside a range only
//   {{with p}} a {{else with q}} b {{else}} c {{end}}    a with "." set to p when p is true
//   {{define "name"}} ... {{end}}  a named template; only at the top level of a file
//   {{template "name" p}}          executes the named template with "." and "$" set to p
//                                  (null without p); the name is a string literal
//   {{block "name" p}} d {{end}}   defines "name" as d and executes it there
//   {{$x := p}} {{$x = p}}         declares or assigns a variable (no output); a variable
//                                  lives to the {{end}} of the block that declared it
//   p1 | f a b                     the value of p1 becomes the last argument of f
// A pipeline command is a function call "f a b" or one operand. Operands: "." (dot), ".A.b"
// (keys of the objects under dot; a key of null is null), "$" (the data the template was
// given), "$x.A", "(pipeline).A", string literals ("a\n" or `raw`), numbers (12, -3, 0x1f,
// 1.5e3), true, false, nil (null), and a function name, which alone calls it without
// arguments. A key of a text, number, bool or array fails. Keys written after a dot are
// letters, digits and "_"; any other key is read with index.
//
// Truth: false, null, 0, "", [] and {} are false; everything else is true.
// Text of a value: a string as it is, null as "", true/false, numbers in the shortest form
// that reads back (12, 0.1, 1e+21; NaN, +Inf, -Inf), arrays and objects as JSON.
//
// Built-in functions (a function map cannot replace them):
//   eq a b...   true when a equals any of b...; values of different kinds (text, number, bool,
//               null, array, object) are unequal, numbers compare by value (1 eq 1.0), arrays
//               and objects element by element; never fails
//   ne a b      not eq
//   lt le gt ge a b   two numbers by value, or two texts byte-wise; anything else fails
//   and a b...  the first false argument, else the last; stops evaluating at the first false
//   or a b...   the first true argument, else the last; stops evaluating at the first true
//   not a       true when a is false
//   len a       bytes of a text, elements of an array, entries of an object; else fails
//   index a k...  a[k1][k2]...: an array by an integer (out of range fails), an object by a
//               text (missing: null), null gives null; else fails
//   print a...  the texts of the arguments, a blank between two neighbours when neither is a
//               text
//   piece n     the n-th (from 0) of the pieces the caller handed to execute: markup it drew
//               itself through this engine (a prepared template's fills), a safe HTML value;
//               a number out of range fails
//
// Contexts and escaping. When a set is built, every action is given its context by reading
// the HTML around it; the context never depends on the data:
//   HTML text                  & < > " ' escaped as character references; a SafeHTML value
//                              goes in as it is
//   <title>, <textarea>, raw text elements   escaped like text, SafeHTML included
//   quoted attribute value     escaped like text, SafeHTML included
//   URL attribute (href, src, action, formaction, cite, poster, data, and any name holding
//   "url", "uri", "src" or "href", "data-" prefix aside)
//     at the start             a URL with a scheme other than http, https or mailto becomes
//                              "#"; relative URLs pass; then percent-encoded where a URL may
//                              not hold the byte, and escaped as an attribute value
//     after other text, before the first literal ":" "/" "?" "#"   the same without the
//                              scheme test, with ":" encoded so that no scheme can form
//     after a literal ":" or "/"   percent-encoded where needed, reserved characters kept
//     after a literal "?" or "#"   everything but A-Z a-z 0-9 - . _ ~ percent-encoded
//   <script> (JavaScript) and <script type="application/json">
//     in code                  the value as JSON between blanks; inside its strings
//                              < > & ' " / ` $ + = and U+2028/9 are \u escapes
//     in a '...' or "..." string   the text, every character but letters, digits, blanks,
//                              non-ASCII (U+2028/9 aside) and _ , . : ; ! ? # @ % * ( ) [ ]
//                              { } | ^ ~ - written as a \u escape
//   <style>
//     in rules                 the text when it is only letters, digits, blanks and
//                              # % . , _ + -, else "unsafe"
//     in a '...' or "..." string   the text with CSS hex escapes
// Invalid UTF-8 is written as U+FFFD in every context. An action in a place the engine cannot
// escape is a parse error naming file and line: a tag or attribute name, an unquoted attribute
// value, an event handler (on...), style, srcdoc and srcset attributes, the type of a script,
// an HTML comment or declaration, a JavaScript comment, regular expression or template
// literal, a CSS comment, a script of another type. Actions without output (variables,
// conditions of if/range/with) may stand anywhere. Where two branches of an if/with/range end
// in different contexts the set does not build, except inside a URL, where the stricter
// escaping is kept.
//
// Limits: actions may nest 100 deep (parentheses and each "else if" count as a level) and
// template calls 100 deep (a deeper call fails the render); JSON written from the data may
// nest 256 deep (deeper fails the render).
//
// Threads: a Builder is used by one thread. A built Set is immutable and may render from any
// number of threads at once, without locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrane::platform::embedded {
class Tree;
}

namespace kestrane::platform::tmpl {

// A value in a pipeline: JSON borrowed from the data being rendered or owned by the value,
// or a text marked as safe HTML. Cheap to copy.
class Value {
 public:
  Value();  // null
  explicit Value(nlohmann::json v);
  // Borrows v, which must outlive the render (the render's data, or a function's static).
  static Value ref(const nlohmann::json& v);
  // HTML that a function vouches for: written unescaped in HTML text, escaped everywhere else.
  static Value safe_html(std::string html);

  const nlohmann::json& json() const { return *p_; }
  bool is_safe_html() const { return html_; }
  // A member of this value, sharing its ownership.
  Value sub(const nlohmann::json& member) const;

 private:
  std::shared_ptr<const nlohmann::json> keep_;
  const nlohmann::json* p_;
  bool html_ = false;
};

// A function the templates may call. Args holds the arguments in order; a piped value is the
// last. A failure stops the render.
using Function = std::function<base::Result<Value>(std::span<const Value> args)>;
struct Func {
  Function fn;
  int min_args = 0;
  int max_args = -1;  // -1: any number
};
// Functions by name; a call with a wrong number of arguments is a parse error.
using FuncMap = std::map<std::string, Func, std::less<>>;

// Where rendered bytes go. A failed write stops the render with that error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> write(std::string_view bytes) = 0;
};
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  base::Result<void> write(std::string_view bytes) override {
    out_.append(bytes);
    return base::ok();
  }

 private:
  std::string& out_;
};

struct SetData;
struct Hole;

// A page rendered once with some of its values left open, for a page that is the same for
// every visitor but a few texts. Set::prepare renders it with marks standing in the data for
// those texts ("holes") and keeps the bytes around them with the escaping each hole's action
// has; fill() then writes the page with the texts in the holes, each escaped as a whole render
// would have escaped it there. Immutable; any number of threads may fill at once.
class Prepared {
 public:
  Prepared();
  ~Prepared();
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;

  // Appends the page with values[k] in the places of mark k; as many values as marks. A mark
  // is a non-empty text, true where a condition tests it: a value that is empty where its mark
  // was tested fails (kind invalid), since the page would have taken the other branch.
  base::Result<void> fill(std::span<const std::string_view> values, std::string& out) const;
  // Whether the page writes mark k anywhere (a value it never writes need not be computed).
  bool writes(std::size_t k) const;

 private:
  friend class Set;
  std::string text_;
  std::vector<Hole> holes_;  // in the order of their offsets
  std::vector<bool> written_, tested_;
};

// A built template set: immutable, shared by any number of concurrent renders.
class Set {
 public:
  explicit Set(std::shared_ptr<const SetData> d) : d_(std::move(d)) {}
  // Executes the named template with data as "." and "$", writing to the sink as it goes (in
  // pieces of a few KiB). The first failure stops it: the sink then holds the output up to
  // that point, and the error reads "file:line: template "name": what"; a failed write comes
  // back as the sink gave it. A name the set does not hold fails with kind not_found. The
  // pieces are what "piece n" writes; they must outlive the call.
  base::Result<void> execute(Sink& out, std::string_view name, const nlohmann::json& data,
                             std::span<const std::string> pieces = {}) const;
  // The same into a text: all of it, or nothing and the error.
  base::Result<std::string> render(std::string_view name, const nlohmann::json& data) const;
  bool has(std::string_view name) const;
  const std::string& name() const;
  // Renders the named template once over data in which the texts marks[k] stand for values
  // given later to Prepared::fill. A mark must be letters and digits only, and unlike the
  // others and any text of the page. A mark's value may only be written by an action (with
  // its escaping) or tested for truth (if, with, and, or, not): passed to any other function
  // or built-in, or reaching the output any other way, it fails with kind invalid, and the
  // page must then be rendered whole each time.
  base::Result<Prepared> prepare(std::string_view name, const nlohmann::json& data,
                                 std::span<const std::string> marks) const;

 private:
  std::shared_ptr<const SetData> d_;
};

struct BuilderData;

// Collects the files of one set. A later file's definition of a name replaces an earlier
// one (a page overrides the layout's block); one file defining a name twice is an error.
// Copy a builder to reuse files parsed once (the layout and partials) for several sets.
class Builder {
 public:
  // The set's templates call the built-ins and funcs. The top-level text of a file, when it
  // is not only white space, is the template named set_name.
  Builder(std::string set_name, FuncMap funcs);
  Builder(std::string set_name, std::shared_ptr<const FuncMap> funcs);
  Builder(const Builder&);
  Builder& operator=(const Builder&);
  ~Builder();

  // Parses one file; errors read "file:line: what". After an error the builder is unchanged.
  base::Result<void> parse(std::string_view file, std::string_view text);
  // Decides every action's context and returns the immutable set; errors read
  // "file:line: what" (a called template that is not defined, an unsafe context).
  base::Result<Set> build() const;

 private:
  std::unique_ptr<BuilderData> d_;
};

// A text as HTML text or a quoted attribute value, escaped as the engine escapes one: & < > " '
// as character references, NUL and invalid UTF-8 as U+FFFD. For markup built outside a
// template (a drawn chart) that a function then vouches for.
std::string escape_html(std::string_view text);

// The console's template tree under dir ("templates"): dir/layout.html, the partials (files
// whose names begin with "_"), and the pages (every other file ending in ".html"), all
// directly in dir. Each page is one set named "layout": the layout, then the partials in name
// order, then the page. Sets are keyed by the page's file name without ".html". The first
// read, parse or build failure is returned with its file and line.
base::Result<std::map<std::string, Set, std::less<>>> parse_tree(const embedded::Tree& tree,
                                                                 std::string_view dir,
                                                                 const FuncMap& funcs);

}  // namespace kestrane::platform::tmpl
