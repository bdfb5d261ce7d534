#include "api/yaml_doc.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <streambuf>

#include "api/api.hpp"
#include "base/number.hpp"
#include "base/text.hpp"

namespace kestrane::api::yamldoc {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// A refusal raised inside the parser's callbacks; it unwinds the parser and becomes the
// reader's answer.
struct refused {
  std::uint32_t line, column;
  std::string what;
};

std::string where(std::uint32_t line, std::uint32_t column, std::string_view what) {
  return "yaml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
         std::string(what);
}

// The most characters the reader may take in beyond the last node it reported. The YAML
// reader holds every token it cannot place yet: a flow collection may turn out to be a key, so
// it reads a whole "[…]" ahead before the first node of it, a few hundred bytes of memory for
// every bracket. Bounding the read-ahead bounds that memory, at the price of refusing one
// flow collection or scalar longer than this, which block style never needs.
constexpr std::size_t kMaxReadAhead = 256u << 10;

// Where the reader has got to, in characters: what it took from the body, and the position
// of the last node it reported.
struct progress {
  std::size_t taken = 0;
  std::size_t reported = 0;
  std::uint32_t line = 1, column = 1;
};

// A read-only stream over the body (the reader does not copy 16 MiB first) that refuses to
// hand out more than kMaxReadAhead characters beyond the last node reported.
class viewBuf : public std::streambuf {
 public:
  viewBuf(std::string_view s, progress& p) : p_(p) {
    char* b = const_cast<char*>(s.data());
    setg(b, b, b + s.size());
  }

 protected:
  std::streamsize xsgetn(char* out, std::streamsize n) override {
    if (p_.taken > p_.reported + kMaxReadAhead) {
      throw refused{p_.line, p_.column,
                    "more than " + std::to_string(kMaxReadAhead >> 10) +
                        " KiB read ahead of the last node (a flow collection or a text that "
                        "long): write it in block style"};
    }
    const std::streamsize got = std::min<std::streamsize>(n, egptr() - gptr());
    for (std::streamsize i = 0; i < got; ++i) {
      // Characters, as the reader counts positions: every byte but UTF-8 continuations.
      if ((static_cast<unsigned char>(gptr()[i]) & 0xC0) != 0x80) ++p_.taken;
    }
    std::copy(gptr(), gptr() + got, out);
    gbump(static_cast<int>(got));
    return got;
  }

 private:
  progress& p_;
};

bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool isFloatText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (i == 0 && (s == ".nan" || s == ".NaN" || s == ".NAN")) return true;
  std::size_t ints = 0, fracs = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++ints;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracs;
  }
  if (ints == 0 && fracs == 0) return false;
  if (ints == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool isIntText(std::string_view s) {
  if (s.starts_with("0o")) return allDigits(s.substr(2), 8);
  if (s.starts_with("0x")) return allDigits(s.substr(2), 16);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return allDigits(s, 10);
}

bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t r = 0;
    const std::size_t n = base::decode_rune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Sets a finished collection's size (nodes it stands for) and height from its children's;
// both stay within the caps checked on the way in.
void measure(Doc& d, std::uint32_t idx) {
  Node& n = d.nodes[idx];
  std::uint64_t size = 1;
  int height = 0;
  for (std::uint32_t c : n.items) {
    size += d.nodes[c].size;
    height = std::max(height, d.nodes[c].height + 1);
  }
  n.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kMaxNodes + 1));
  n.height = static_cast<std::uint8_t>(std::min(height, kMaxDepth + 1));
}

// Builds the tree from the parser's events, counting and measuring as it goes.
class builder : public YAML::EventHandler {
 public:
  builder(Doc& d, progress& p) : d_(d), p_(p) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    seen(m);
    Node n;
    n.type = Scalar::null;
    finishLeaf(m, anchor, std::move(n));
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    seen(m);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) refuse(m, "an alias to a node that is not complete");
    const Node& target = d_.nodes[it->second];
    count(m, target.size);
    if (open_.size() + target.height + 1 > static_cast<std::size_t>(kMaxDepth))
      refuse(m, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    seen(m);
    // The texts go on into JSON, the store and replies, all of which need UTF-8; the reader
    // passes bytes through as they are.
    if (!wellFormed(value)) refuse(m, "a text that is not valid UTF-8");
    // A NUL cuts a name short wherever it reaches the system.
    if (value.find('\0') != std::string::npos) refuse(m, "a NUL byte");
    Node n;
    n.text = value;
    n.type = typeOf(m, tag, value);
    finishLeaf(m, anchor, std::move(n));
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(m, tag, anchor, Node::Kind::sequence);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    start(m, tag, anchor, Node::Kind::mapping);
  }
  void OnMapEnd() override { end(); }

 private:
  void seen(const YAML::Mark& m) {
    p_.reported = static_cast<std::size_t>(std::max(0, m.pos));
    p_.line = static_cast<std::uint32_t>(std::max(0, m.line) + 1);
    p_.column = static_cast<std::uint32_t>(std::max(0, m.column) + 1);
  }
  [[noreturn]] static void refuse(const YAML::Mark& m, std::string what) {
    throw refused{static_cast<std::uint32_t>(std::max(0, m.line) + 1),
                  static_cast<std::uint32_t>(std::max(0, m.column) + 1), std::move(what)};
  }
  void count(const YAML::Mark& m, std::uint64_t n) {
    total_ += n;
    if (total_ > kMaxNodes)
      refuse(m, "more than " + std::to_string(kMaxNodes) + " nodes, aliases expanded");
  }
  static Scalar typeOf(const YAML::Mark& m, const std::string& tag, std::string_view v) {
    if (tag == "?") return Resolve(v);
    if (tag == "!") return Scalar::text;
    if (tag.starts_with(kCoreTag)) {
      const std::string_view t = std::string_view(tag).substr(kCoreTag.size());
      const Scalar read = Resolve(v);
      if (t == "str") return Scalar::text;
      if ((t == "int" && read == Scalar::integer) || (t == "bool" && read == Scalar::boolean) ||
          (t == "null" && read == Scalar::null))
        return read;
      if (t == "float" && (read == Scalar::floating || read == Scalar::integer))
        return Scalar::floating;
      refuse(m, base::quote(v) + " is not a " + std::string(t));
    }
    refuse(m, "unknown tag " + base::quote(tag));
  }
  void attach(std::uint32_t child) {
    if (open_.empty()) {
      d_.root = child;
      d_.empty = false;
      return;
    }
    d_.nodes[open_.back()].items.push_back(child);
  }
  void finishLeaf(const YAML::Mark& m, YAML::anchor_t anchor, Node n) {
    count(m, 1);
    if (open_.size() + 1 > static_cast<std::size_t>(kMaxDepth))
      refuse(m, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    n.kind = Node::Kind::scalar;
    n.line = static_cast<std::uint32_t>(m.line + 1);
    n.column = static_cast<std::uint32_t>(m.column + 1);
    const auto idx = static_cast<std::uint32_t>(d_.nodes.size());
    d_.nodes.push_back(std::move(n));
    if (anchor != 0) anchors_[anchor] = idx;
    attach(idx);
  }
  void start(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, Node::Kind k) {
    seen(m);
    if (tag != "?" && tag != "!" && tag != std::string(kCoreTag) + "seq" &&
        tag != std::string(kCoreTag) + "map")
      refuse(m, "unknown tag " + base::quote(tag));
    count(m, 1);
    if (open_.size() + 1 > static_cast<std::size_t>(kMaxDepth))
      refuse(m, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    Node n;
    n.kind = k;
    n.line = static_cast<std::uint32_t>(m.line + 1);
    n.column = static_cast<std::uint32_t>(m.column + 1);
    const auto idx = static_cast<std::uint32_t>(d_.nodes.size());
    d_.nodes.push_back(std::move(n));
    attach(idx);
    open_.push_back(idx);
    pendingAnchor_.push_back(anchor);
  }
  void end() {
    const std::uint32_t idx = open_.back();
    const YAML::anchor_t anchor = pendingAnchor_.back();
    open_.pop_back();
    pendingAnchor_.pop_back();
    measure(d_, idx);
    // An anchor names its node only once the node is whole: an alias inside it would make a
    // cycle.
    if (anchor != 0) anchors_[anchor] = idx;
  }

  Doc& d_;
  progress& p_;
  std::uint64_t total_ = 0;
  std::vector<std::uint32_t> open_;
  std::vector<YAML::anchor_t> pendingAnchor_;
  std::map<YAML::anchor_t, std::uint32_t> anchors_;
};

// Appends one UTF-8 character (valid, or U+FFFD in place of a bad byte) for a double-quoted
// text; returns the bytes consumed.
std::size_t quotedChar(std::string_view s, std::size_t i, std::string& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '"':
      out += "\\\"";
      return 1;
    case '\\':
      out += "\\\\";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    case '\t':
      out += "\\t";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
    return 1;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
    return 1;
  }
  std::uint32_t r = 0;
  const std::size_t n = base::decode_rune(s, i, &r);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  // Characters a YAML reader may take for a line break or a byte-order mark, and the C1
  // controls, go as escapes; everything else as it is.
  if ((r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 || r == 0xfeff) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
    out += buf;
    return n;
  }
  out.append(s.substr(i, n));
  return n;
}

// Whether a text may go plain: it must read back as the same text, and nothing in it may
// mean something to a YAML reader (a leading indicator, ": ", " #", control characters,
// characters that some readers take as line breaks).
bool plainOK(std::string_view s) {
  if (s.empty() || Resolve(s) != Scalar::text) return false;
  const auto first = static_cast<unsigned char>(s.front());
  if (!(std::isalnum(first) || first >= 0x80 || first == '/' || first == '_' || first == '.'))
    return false;
  if (s.back() == ' ' || s.back() == ':' || s.starts_with("...")) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t r = 0;
      const std::size_t n = base::decode_rune(s, i, &r);
      if (n == 0 || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 || r == 0xfeff)
        return false;
      i += n;
      continue;
    }
    if (std::isalnum(c) != 0 ||
        std::string_view("._-/@+=()~$^%&*?<>!;").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      ++i;
      continue;
    }
    if (c == ' ' && i + 1 < s.size() && s[i + 1] != '#' && s[i + 1] != ' ') {
      ++i;
      continue;
    }
    if (c == ':' && i + 1 < s.size() && s[i + 1] != ' ') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Scalar Resolve(std::string_view s) {
  // Most texts begin with a letter that no null, boolean or number begins with.
  if (!s.empty() && std::string_view("nNtTfF~.+-0123456789").find(s[0]) == std::string_view::npos)
    return Scalar::text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Scalar::null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return Scalar::boolean;
  if (isIntText(s)) return Scalar::integer;
  if (isFloatText(s)) return Scalar::floating;
  return Scalar::text;
}

base::Error Refuse(const Node& at, std::string_view what) {
  return bad(where(at.line, at.column, what));
}

namespace {

// A character iterator over the body that tells how far the JSON reader has got, so that the
// nodes it reports can carry their line and column.
class tracked {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  tracked(const char* p, const char** reached) : p_(p), reached_(reached) {}
  reference operator*() const { return *p_; }
  tracked& operator++() {
    *reached_ = ++p_;
    return *this;
  }
  tracked operator++(int) {
    tracked was = *this;
    ++*this;
    return was;
  }
  bool operator==(const tracked& o) const { return p_ == o.p_; }
  bool operator!=(const tracked& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** reached_;
};

// Builds the same tree from a JSON reader's events, under the same node and depth caps.
class jsonBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  jsonBuilder(Doc& d, std::string_view text) : d_(d), text_(text), reached_(text.data()) {}

  const char** reached() { return &reached_; }

  bool null() override { return leaf(Scalar::null, "null"); }
  bool boolean(bool v) override { return leaf(Scalar::boolean, v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    return leaf(Scalar::integer, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return leaf(Scalar::integer, std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& s) override {
    return leaf(Scalar::floating, s);
  }
  bool string(string_t& v) override { return leaf(Scalar::text, std::move(v)); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
  bool key(string_t& v) override { return leaf(Scalar::text, std::move(v)); }
  bool start_object(std::size_t) override { return start(Node::Kind::mapping); }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override { return start(Node::Kind::sequence); }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure_ = e.what();
    syntax_ = true;
    return false;
  }
  // Whether the reader stopped at text that is no JSON (rather than at a bound).
  bool syntax() const { return syntax_; }

  const std::string& failure() const { return failure_; }

 private:
  // Counts lines and columns over text[at_, upto).
  void advance(std::size_t upto) {
    for (; at_ < upto; ++at_) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }
  // The reader reports a token once it has read it: the position moves past the separators
  // after the previous token to where this one starts, and, once it is placed, past it.
  void toToken() {
    std::size_t upto = at_;
    while (upto < text_.size() &&
           std::string_view(" \t\r\n,:]}").find(text_[upto]) != std::string_view::npos) {
      ++upto;
    }
    advance(upto);
  }
  void pastToken() { advance(static_cast<std::size_t>(reached_ - text_.data())); }
  bool refuse(std::string what) {
    failure_ = where(line_, column_, what);
    return false;
  }
  bool counted() {
    if (++total_ > kMaxNodes)
      return refuse("more than " + std::to_string(kMaxNodes) + " nodes, aliases expanded");
    if (open_.size() + 1 > static_cast<std::size_t>(kMaxDepth))
      return refuse("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  }
  std::uint32_t add(Node n) {
    n.line = line_;
    n.column = column_;
    const auto idx = static_cast<std::uint32_t>(d_.nodes.size());
    d_.nodes.push_back(std::move(n));
    if (open_.empty()) {
      d_.root = idx;
      d_.empty = false;
    } else {
      d_.nodes[open_.back()].items.push_back(idx);
    }
    return idx;
  }
  bool leaf(Scalar type, std::string text) {
    toToken();
    if (!counted()) return false;
    if (text.find('\0') != std::string::npos) return refuse("a NUL byte");
    Node n;
    n.type = type;
    n.text = std::move(text);
    add(std::move(n));
    pastToken();
    return true;
  }
  bool start(Node::Kind k) {
    toToken();
    if (!counted()) return false;
    Node n;
    n.kind = k;
    open_.push_back(add(std::move(n)));
    pastToken();
    return true;
  }
  bool end() {
    pastToken();
    measure(d_, open_.back());
    open_.pop_back();
    return true;
  }

  Doc& d_;
  std::string_view text_;
  const char* reached_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1, column_ = 1;
  std::uint64_t total_ = 0;
  std::vector<std::uint32_t> open_;
  std::string failure_;
  bool syntax_ = false;
};

// A body written as JSON (its first non-blank byte opens an object or an array) is read by
// the JSON reader: the YAML reader's read-ahead bound is there for flow collections, which is
// all a JSON document is, and would refuse any document of a few thousand entries.
bool writtenAsJSON(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

// The document read as JSON; nothing when it is no JSON (a flow collection of YAML, or a
// mistake), which the YAML reader then reads or refuses in its own words.
std::optional<base::Result<Doc>> readJSON(std::string_view text) {
  Doc d;
  jsonBuilder b(d, text);
  try {
    const bool read = nlohmann::json::sax_parse(tracked(text.data(), b.reached()),
                                                tracked(text.data() + text.size(), b.reached()), &b,
                                                nlohmann::json::input_format_t::json, false);
    if (!read && b.syntax()) return std::nullopt;
    if (!read) return base::fail(bad(b.failure()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

base::Result<Doc> Read(std::string_view text) {
  if (writtenAsJSON(text)) {
    if (auto read = readJSON(text)) return std::move(*read);
  }
  // A raw NUL is no YAML character, and the reader would take it for a line break inside a
  // value: refused where it stands, as an escaped one is.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::size_t line_start =
        text.rfind('\n', nul) == std::string_view::npos ? 0 : text.rfind('\n', nul) + 1;
    std::uint32_t column = 1;
    for (std::size_t i = line_start; i < nul; ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    const auto line = static_cast<std::uint32_t>(
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
    return base::fail(bad(where(line, column, "a NUL byte")));
  }
  Doc d;
  progress p;
  viewBuf buf(text, p);
  std::istream in(&buf);
  try {
    YAML::Parser parser(in);
    builder b(d, p);
    parser.HandleNextDocument(b);
  } catch (const refused& r) {
    return base::fail(bad(where(r.line, r.column, r.what)));
  } catch (const YAML::Exception& e) {
    return base::fail(
        bad(where(static_cast<std::uint32_t>(std::max(0, e.mark.line) + 1),
                  static_cast<std::uint32_t>(std::max(0, e.mark.column) + 1), e.msg)));
  } catch (const std::exception& e) {
    return base::fail(bad(std::string("yaml: ") + e.what()));
  }
  return d;
}

namespace {

base::Result<nlohmann::json> scalarJSON(const Node& n) {
  switch (n.type) {
    case Scalar::null:
      return nlohmann::json();
    case Scalar::boolean:
      return nlohmann::json(n.text[0] == 't' || n.text[0] == 'T');
    case Scalar::text:
      return nlohmann::json(n.text);
    case Scalar::integer: {
      std::string_view s = n.text;
      int base = 10;
      bool negative = false;
      if (s.starts_with("0o")) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
      } else if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
      }
      std::uint64_t v = 0;
      bool overflow = false;
      for (char c : s) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) /
                    static_cast<std::uint64_t>(base)) {
          overflow = true;
          break;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      }
      if (!overflow && !negative && v > static_cast<std::uint64_t>(INT64_MAX))
        return nlohmann::json(v);
      if (!overflow && v <= static_cast<std::uint64_t>(INT64_MAX))
        return nlohmann::json(negative ? -static_cast<std::int64_t>(v)
                                       : static_cast<std::int64_t>(v));
      if (!overflow && negative && v == static_cast<std::uint64_t>(INT64_MAX) + 1)
        return nlohmann::json(std::numeric_limits<std::int64_t>::min());
      return base::fail(Refuse(n, base::quote(n.text) + " is out of range"));
    }
    case Scalar::floating: {
      const auto v = n.text.find_first_of("iInN") == std::string::npos ? base::parse_real(n.text)
                                                                       : std::nullopt;
      if (!v || !std::isfinite(*v))
        return base::fail(Refuse(n, base::quote(n.text) + " has no JSON form"));
      return nlohmann::json(*v);
    }
  }
  return nlohmann::json();
}

base::Result<nlohmann::json> nodeJSON(const Doc& d, std::uint32_t idx) {
  const Node& n = d.at(idx);
  switch (n.kind) {
    case Node::Kind::scalar:
      return scalarJSON(n);
    case Node::Kind::sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (std::uint32_t c : n.items) {
        auto v = nodeJSON(d, c);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Node::Kind::mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
        const Node& k = d.at(n.items[i]);
        if (k.kind != Node::Kind::scalar || k.type == Scalar::null)
          return base::fail(Refuse(k, "a key must be a text"));
        if (out.contains(k.text))
          return base::fail(Refuse(k, "the key " + base::quote(k.text) + " appears twice"));
        auto v = nodeJSON(d, n.items[i + 1]);
        if (!v) return v;
        out[k.text] = std::move(*v);
      }
      return out;
    }
  }
  return nlohmann::json();
}

}  // namespace

base::Result<nlohmann::json> ToJSON(const Doc& d, std::uint32_t node) { return nodeJSON(d, node); }

void AppendText(std::string& out, std::string_view s) {
  if (plainOK(s)) {
    out += s;
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < s.size();) i += quotedChar(s, i, out);
  out += '"';
}

std::string Text(std::string_view s) {
  std::string out;
  AppendText(out, s);
  return out;
}

std::string ScalarText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return Text(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "{}";
    case nlohmann::json::value_t::array:
      return "[]";
    default:
      // "1.0" stays a float and "1" an integer when read back.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

namespace {

void appendScalar(std::string& out, const nlohmann::json& v) {
  if (v.is_string()) return AppendText(out, v.get_ref<const std::string&>());
  out += ScalarText(v);
}

}  // namespace

bool Inline(const nlohmann::json& v) { return !v.is_structured() || v.empty(); }

void WriteBlock(const nlohmann::json& v, int indent, bool on_dash, std::string& out) {
  bool first = true;
  auto pad = [&] {
    if (!(first && on_dash)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
  };
  if (v.is_object()) {
    for (const auto& [k, val] : v.items()) {
      pad();
      AppendText(out, k);
      out += ':';
      if (Inline(val)) {
        out += ' ';
        appendScalar(out, val);
        out += '\n';
      } else {
        out += '\n';
        WriteBlock(val, indent + 2, false, out);
      }
    }
    return;
  }
  for (const auto& item : v) {
    pad();
    out += "- ";
    if (Inline(item)) {
      appendScalar(out, item);
      out += '\n';
    } else {
      WriteBlock(item, indent + 2, true, out);
    }
  }
}

}  // namespace kestrane::api::yamldoc
