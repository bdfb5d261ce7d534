// Reading template text into definitions: the action lexer and the parser.
#include <charconv>
#include <cmath>
#include <set>

#include "platform/template/internal.hpp"

namespace kestrane::platform::tmpl {

namespace {

// Turns the text of one template file into a list of definitions, in two passes run by parse_file.
// The Lexer cuts the source into Items, each either a run of literal text or the tokens of one
// action, with white-space trimming already applied and comments dropped. The Parser then walks
// those items by recursive descent: list() collects nodes, control() picks the construct, and
// pipeline(), command() and operand() read the expression inside an action. The nested calls share
// one item cursor, the stack of known variables, the loop count and the definition being filled,
// so a construct must restore what it changes before it returns. The first error ends either pass
// and carries file and line.
enum class Tok : std::uint8_t {
  ident,
  field,   // ".A.b" or "." (text holds the keys joined by '.')
  var,     // "$x" or "$x.A"
  string,  // decoded
  number,
  lparen,
  rparen,
  pipe,
  declare,
  assign,
  comma,
};

// Which members are filled depends on kind: identifiers, variables and strings use text, numbers
// use number. Keys after a dot go into fields, one entry per key, so "$x.A.b" has text "$x" and
// fields A and b, while a lone "." has no fields.
struct Token {
  Tok kind;
  std::string text;
  std::vector<std::string> fields;
  nlohmann::json number;
  bool adjacent = false;  // no blank before it
};

// Either literal text (action false, text filled) or one action (action true, toks filled). The
// strings are copies, so items do not depend on the source buffer.
struct Item {
  bool action = false;
  int line = 0;
  std::string text;
  std::vector<Token> toks;
};

// These four characters are what "{{- " and " -}}" trim, and also what separates tokens inside an
// action.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

base::Error at(std::string_view file, int line, std::string_view what) {
  return base::Error(base::ErrKind::invalid,
                     std::string(file) + ":" + std::to_string(line) + ": " + std::string(what));
}

// Returns -1 for anything that is not a hex digit, including the value the caller passes on as a
// missing character.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as UTF-8. Surrogates and values above 0x10FFFF are not encodable, so they
// become U+FFFD first. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void put_utf8(std::uint32_t cp, std::string& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Splits a file into text and actions.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), s_(src) {}

  // Each turn of the loop takes the text up to the next "{{" and then the action behind it.
  // trim_next carries a closing " -}}" over to the text of the following turn. A source that ends
  // in "}}" gets one last turn with empty text, which adds no item and leaves through the break.
  base::Result<std::vector<Item>> run() {
    std::vector<Item> items;
    bool trim_next = false;
    while (pos_ <= s_.size()) {
      size_t open = s_.find("{{", pos_);
      size_t end = open == std::string_view::npos ? s_.size() : open;
      std::string_view text = s_.substr(pos_, end - pos_);
      // line_ is moved past the whole text at once, so the line where this text starts has to be
      // saved before that.
      int text_line = line_;
      count_lines(text);
      // Newlines trimmed from the front still advance text_line, so the item reports the line of
      // its first kept character.
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && is_space(text[k])) {
          if (text[k] == '\n') ++text_line;
          ++k;
        }
        text.remove_prefix(k);
      }
      // The dash trims only with a blank after it. In "{{-3}}" the character after the dash is a
      // digit, so nothing is trimmed and the dash is left to become the sign of the number.
      bool trim_prev = open != std::string_view::npos && open + 3 < s_.size() &&
                       s_[open + 2] == '-' && is_space(s_[open + 3]);
      if (trim_prev) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) items.push_back(Item{false, text_line, std::string(text), {}});
      if (open == std::string_view::npos) break;
      // Skips the delimiter, and with trimming also the dash and its blank, so that action()
      // starts at the first character that can belong to a comment or token.
      pos_ = open + 2 + (trim_prev ? 2 : 0);
      Item item{true, line_, {}, {}};
      auto r = action(item, trim_next);
      if (!r) return std::unexpected(r.error());
      // action() gives false for a comment, which leaves no item. Its trimming has still taken
      // effect through trim_next.
      if (*r) items.push_back(std::move(item));
    }
    return items;
  }

 private:
  void count_lines(std::string_view t) {
    for (char c : t) line_ += c == '\n';
  }

  // Lexes one action from pos_ (just past "{{" and any "- "). Returns false for a comment.
  base::Result<bool> action(Item& item, bool& trim_next) {
    int start_line = line_;
    // A comment is "/*" right after the delimiter and "*/" right before the closing one.
    if (s_.compare(pos_, 2, "/*") == 0) {
      size_t close = s_.find("*/", pos_ + 2);
      if (close == std::string_view::npos)
        return std::unexpected(at(file_, start_line, "unclosed comment"));
      count_lines(s_.substr(pos_, close - pos_));
      pos_ = close + 2;
      trim_next = false;
      if (s_.compare(pos_, 4, " -}}") == 0) {
        trim_next = true;
        pos_ += 4;
      } else if (s_.compare(pos_, 2, "}}") == 0) {
        pos_ += 2;
      } else {
        return std::unexpected(at(file_, start_line, "comment ends before closing delimiter"));
      }
      return false;
    }
    // Starts as true so that the first token of an action does not count as adjacent to anything.
    bool space_before = true;
    while (true) {
      if (pos_ >= s_.size()) return std::unexpected(at(file_, start_line, "unclosed action"));
      char c = s_[pos_];
      // The blank is part of the closing " -}}", so this test has to come before the blank is
      // skipped. In "{{x-}}" the dash has no blank before it and reaches token(), which rejects
      // it.
      if (is_space(c)) {
        // " -}}" ends the action and trims what follows.
        if (s_.compare(pos_ + 1, 3, "-}}") == 0) {
          count_lines(s_.substr(pos_, 1));
          pos_ += 4;
          trim_next = true;
          return true;
        }
        if (c == '\n') ++line_;
        ++pos_;
        space_before = true;
        continue;
      }
      // Looked for between tokens only. A "}}" within a string literal is consumed by the string's
      // own scan and does not close the action.
      if (s_.compare(pos_, 2, "}}") == 0) {
        pos_ += 2;
        trim_next = false;
        return true;
      }
      Token t{};
      t.adjacent = !space_before;
      space_before = false;
      auto r = token(t, c);
      if (!r) return std::unexpected(r.error());
      item.toks.push_back(std::move(t));
    }
  }

  // Reads one token starting at c, the character at pos_, and on success leaves pos_ just behind
  // it. The order of the tests matters for "." and signs, which can begin more than one kind of
  // token.
  base::Result<void> token(Token& t, char c) {
    auto fail_here = [&](std::string_view what) { return std::unexpected(at(file_, line_, what)); };
    if (c == '(' || c == ')' || c == '|' || c == ',' || c == '=') {
      t.kind = c == '('   ? Tok::lparen
               : c == ')' ? Tok::rparen
               : c == '|' ? Tok::pipe
               : c == ',' ? Tok::comma
                          : Tok::assign;
      ++pos_;
      return base::ok();
    }
    if (c == ':') {
      if (s_.compare(pos_, 2, ":=") != 0) return fail_here("expected :=");
      t.kind = Tok::declare;
      pos_ += 2;
      return base::ok();
    }
    if (c == '"') return quoted(t);
    // A raw string is taken byte for byte, backslashes included, and may span lines; its newlines
    // are counted so that later errors name the right line.
    if (c == '`') {
      size_t close = s_.find('`', pos_ + 1);
      if (close == std::string_view::npos) return fail_here("unterminated raw string");
      t.kind = Tok::string;
      t.text = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      count_lines(t.text);
      pos_ = close + 1;
      return base::ok();
    }
    // A dot before a digit is left for the number branch, so ".5" is a number. A dot before a name
    // starts a key chain, and any other dot stands for the current value.
    if (c == '.' && !(pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
      t.kind = Tok::field;
      if (pos_ + 1 < s_.size() && is_name_start(s_[pos_ + 1])) {
        fields(t);
      } else {
        ++pos_;
      }
      return base::ok();
    }
    // The "$" stays in the text, so a bare "$" is the name "$", which matches the entry that vars_
    // starts with.
    if (c == '$') {
      t.kind = Tok::var;
      size_t e = pos_ + 1;
      while (e < s_.size() && is_name_char(s_[e])) ++e;
      t.text = std::string(s_.substr(pos_, e - pos_));
      pos_ = e;
      if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_name_start(s_[pos_ + 1])) fields(t);
      return base::ok();
    }
    // A sign belongs to a number only when a digit or a dot follows directly; a sign standing
    // alone falls through to the error at the end.
    if (is_digit(c) || c == '.' ||
        ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
         (is_digit(s_[pos_ + 1]) || s_[pos_ + 1] == '.'))) {
      return number(t);
    }
    if (is_name_start(c)) {
      size_t e = pos_;
      while (e < s_.size() && is_name_char(s_[e])) ++e;
      t.kind = Tok::ident;
      t.text = std::string(s_.substr(pos_, e - pos_));
      pos_ = e;
      return base::ok();
    }
    return fail_here("unexpected character in action");
  }

  // Reads a chain such as ".A.b" into the entries A and b. It stops at a dot that no name follows
  // and leaves that dot for the next token.
  void fields(Token& t) {
    while (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_name_start(s_[pos_ + 1])) {
      size_t e = pos_ + 1;
      while (e < s_.size() && is_name_char(s_[e])) ++e;
      t.fields.emplace_back(s_.substr(pos_ + 1, e - pos_ - 1));
      pos_ = e;
    }
  }

  // Takes the longest run that could be a number and then demands that all of it parses. So "12ab"
  // fails as a whole instead of splitting into 12 and ab. A sign inside the run is accepted after
  // e or E, as in "1e+21".
  base::Result<void> number(Token& t) {
    size_t e = pos_;
    if (s_[e] == '-' || s_[e] == '+') ++e;
    while (e < s_.size() &&
           (is_name_char(s_[e]) || s_[e] == '.' ||
            ((s_[e] == '-' || s_[e] == '+') && (s_[e - 1] == 'e' || s_[e - 1] == 'E')))) {
      ++e;
    }
    std::string_view text = s_.substr(pos_, e - pos_);
    pos_ = e;
    t.kind = Tok::number;
    std::string_view digits = text;
    bool neg = false;
    // The sign and the 0x prefix are removed by hand because std::from_chars takes neither for an
    // unsigned integer.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    // Integers are tried first so that they stay exact. For "1.5e3" the conversion stops at the
    // dot, p is short of the end, and the double branch below takes over. Leading zeros do not
    // mean octal: "010" is 10.
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!neg && u <= static_cast<std::uint64_t>(INT64_MAX)) {
        t.number = static_cast<std::int64_t>(u);
      } else if (neg && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so it cannot be
        // cast and negated; INT64_MIN is stored directly.
        t.number = u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                  : -static_cast<std::int64_t>(u);
      } else if (!neg) {
        // Values from 9223372036854775808 to 18446744073709551615 are kept as unsigned, still
        // exact.
        t.number = u;
      } else {
        return std::unexpected(at(file_, line_, "number out of range: " + std::string(text)));
      }
      return base::ok();
    }
    // Reached by fractions, exponents and decimals too large for 64 bits, such as
    // 18446744073709551616, which becomes a double. Hex has no such fallback, and "1e999" is
    // rejected because no finite double holds it.
    if (base == 10) {
      double d = 0;
      auto [q, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      if (ec2 == std::errc() && q == digits.data() + digits.size() && std::isfinite(d)) {
        t.number = neg ? -d : d;
        return base::ok();
      }
    }
    return std::unexpected(at(file_, line_, "bad number syntax: " + std::string(text)));
  }

  // Decodes the escapes into t.text while i runs ahead; pos_ moves past the closing quote only on
  // success. A raw newline is an error here, so line_ needs no update.
  base::Result<void> quoted(Token& t) {
    t.kind = Tok::string;
    size_t i = pos_ + 1;
    auto bad = [&](std::string_view what) { return std::unexpected(at(file_, line_, what)); };
    while (true) {
      if (i >= s_.size() || s_[i] == '\n') return bad("unterminated quoted string");
      char c = s_[i];
      if (c == '"') break;
      if (c != '\\') {
        t.text.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= s_.size()) return bad("unterminated quoted string");
      char e = s_[i + 1];
      i += 2;
      switch (e) {
        case 'n':
          t.text.push_back('\n');
          break;
        case 't':
          t.text.push_back('\t');
          break;
        case 'r':
          t.text.push_back('\r');
          break;
        case 'a':
          t.text.push_back('\a');
          break;
        case 'b':
          t.text.push_back('\b');
          break;
        case 'f':
          t.text.push_back('\f');
          break;
        case 'v':
          t.text.push_back('\v');
          break;
        case '\\':
          t.text.push_back('\\');
          break;
        case '"':
          t.text.push_back('"');
          break;
        case '\'':
          t.text.push_back('\'');
          break;
        case 'x':
        case 'u':
        case 'U': {
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t v = 0;
          for (size_t k = 0; k < n; ++k) {
            int h = i + k < s_.size() ? hexval(s_[i + k]) : -1;
            if (h < 0) return bad("bad escape in quoted string");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          i += n;
          if (e == 'x') {
            t.text.push_back(static_cast<char>(v));
          } else {
            put_utf8(v, t.text);
          }
          break;
        }
        default:
          return bad("unknown escape in quoted string");
      }
    }
    pos_ = i + 1;
    return base::ok();
  }

  // Both views are borrowed from the caller and must stay valid while run() works.
  std::string_view file_, s_;
  // Next byte to read. It never passes s_.size(), which the compare and substr calls rely on,
  // since they throw for a start beyond the end.
  size_t pos_ = 0;
  int line_ = 1;
};

// The limits count arguments without the function name but with a piped value; a max of -1 means
// no upper limit.
struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  int min, max;
};
constexpr BuiltinInfo kBuiltins[] = {
    {"eq", Builtin::eq, 2, -1},       {"ne", Builtin::ne, 2, 2},
    {"lt", Builtin::lt, 2, 2},        {"le", Builtin::le, 2, 2},
    {"gt", Builtin::gt, 2, 2},        {"ge", Builtin::ge, 2, 2},
    {"and", Builtin::and_, 1, -1},    {"or", Builtin::or_, 1, -1},
    {"not", Builtin::not_, 1, 1},     {"len", Builtin::len, 1, 1},
    {"index", Builtin::index, 1, -1}, {"print", Builtin::print, 0, -1},
    {"piece", Builtin::piece, 1, 1},
};

// Words that cannot be function names: operand() turns true, false and nil into literals and
// rejects the rest. A function map entry under one of these names is therefore out of reach.
bool is_keyword(std::string_view s) {
  static const std::set<std::string_view> k = {"if",     "else",     "end",   "range", "with",
                                               "define", "template", "block", "break", "continue",
                                               "true",   "false",    "nil"};
  return k.contains(s);
}

// What ended a list() call. The caller decides whether that ending is allowed where it stands.
enum class Term { end, else_, eof };

class Parser {
 public:
  // A Parser serves for one run: items_ is taken over, and list() moves the text out of it as it
  // goes.
  Parser(std::string_view set_name, std::string_view file, const FuncMap& funcs,
         std::vector<Item> items)
      : set_name_(set_name), file_(file), funcs_(funcs), items_(std::move(items)) {}

  // Parses the file's top level as a definition of its own, named after the set. Named definitions
  // are appended to defs_ as their bodies are completed, and the top level comes last.
  base::Result<std::vector<std::shared_ptr<Def>>> run() {
    auto top = std::make_shared<Def>();
    top->name = std::string(set_name_);
    top->file = std::string(file_);
    cur_ = top.get();
    vars_ = {"$"};
    std::vector<Token> else_toks;
    int term_line = 0;
    auto body = list(0, else_toks, term_line);
    if (!body) return std::unexpected(body.error());
    if (body->second != Term::eof) {
      return std::unexpected(
          at(file_, term_line,
             body->second == Term::end ? "unexpected {{end}}" : "unexpected {{else}}"));
    }
    top->body = std::move(body->first);
    // A file made of defines with blank lines between them leaves only white-space text here, so
    // it adds no top-level definition. Any other node, even a variable declaration without output,
    // makes the top level count.
    bool blank = true;
    for (const auto& n : top->body) {
      if (n.kind != Node::Kind::text || n.text.find_first_not_of(" \t\r\n") != std::string::npos) {
        blank = false;
      }
    }
    if (!blank) {
      // The top level shares the names of the file's defines, so a file with both visible
      // top-level text and a define of the set's own name is rejected.
      if (!names_.insert(top->name).second) {
        return std::unexpected(at(file_, 1, "template \"" + top->name + "\" defined twice"));
      }
      defs_.push_back(top);
    }
    return defs_;
  }

 private:
  using ListResult = base::Result<std::pair<std::vector<Node>, Term>>;

  base::Error err(int line, std::string_view what) const { return at(file_, line, what); }

  // Parses nodes up to {{end}}, {{else ...}} or the end of the file.
  ListResult list(int depth, std::vector<Token>& else_toks, int& term_line) {
    std::vector<Node> out;
    while (i_ < items_.size()) {
      // The cursor moves on before the item is handled, because control() may call list() again
      // for a nested body. When that returns, i_ already stands behind the nested {{end}}. The
      // reference stays valid since items_ is not resized during parsing.
      Item& it = items_[i_++];
      if (!it.action) {
        Node n;
        n.kind = Node::Kind::text;
        n.line = it.line;
        n.text = std::move(it.text);
        out.push_back(std::move(n));
        continue;
      }
      std::span<const Token> t = it.toks;
      // This is how "{{}}" and "{{ }}" end up; comments produced no item.
      if (t.empty()) return std::unexpected(err(it.line, "missing value for command"));
      // A quoted "end" is a string token, so it yields an empty keyword and is not mistaken for
      // {{end}}.
      std::string_view kw = t[0].kind == Tok::ident ? std::string_view(t[0].text) : "";
      if (kw == "end") {
        if (t.size() != 1) return std::unexpected(err(it.line, "unexpected tokens after end"));
        term_line = it.line;
        return std::pair{std::move(out), Term::end};
      }
      if (kw == "else") {
        term_line = it.line;
        // The tokens behind else are passed up unjudged: branch() accepts an if or with there, the
        // other callers accept none.
        else_toks.assign(t.begin() + 1, t.end());
        return std::pair{std::move(out), Term::else_};
      }
      auto node = control(kw, t, it.line, depth);
      if (!node) return std::unexpected(node.error());
      if (node->has_value()) out.push_back(std::move(**node));
    }
    return std::pair{std::move(out), Term::eof};
  }

  // One action that is not end/else; nullopt for a define.
  base::Result<std::optional<Node>> control(std::string_view kw, std::span<const Token> t, int line,
                                            int depth) {
    Node n;
    n.line = line;
    if (kw == "if" || kw == "with") return branch(kw, t.subspan(1), line, depth);
    if (kw == "range") return range(t.subspan(1), line, depth);
    if (kw == "define") {
      // Bodies are parsed with depth + 1, so this also rejects a define inside another define or
      // inside a block.
      if (depth > 0) return std::unexpected(err(line, "{{define}} inside another action"));
      if (t.size() != 2 || t[1].kind != Tok::string) {
        return std::unexpected(err(line, "{{define}} needs one quoted name"));
      }
      auto r = definition(t[1].text, line, depth);
      if (!r) return std::unexpected(r.error());
      return std::nullopt;
    }
    if (kw == "template" || kw == "block") {
      if (t.size() < 2 || t[1].kind != Tok::string) {
        return std::unexpected(err(line, "{{" + std::string(kw) + "}} needs a quoted name"));
      }
      n.kind = Node::Kind::call;
      n.callee = t[1].text;
      // Calls are numbered within the definition that contains them, and the number is taken
      // before a block's body is parsed under a different cur_.
      n.id = cur_->calls++;
      if (t.size() > 2) {
        auto p = pipeline(t.subspan(2), line, depth, false);
        if (!p) return std::unexpected(p.error());
        n.pipe = std::move(*p);
      }
      // A block is a call node left in place plus a definition of the same name. Its pipeline was
      // parsed above with the surrounding variables, whereas the body starts afresh and knows just
      // "$".
      if (kw == "block") {
        auto r = definition(n.callee, line, depth);
        if (!r) return std::unexpected(r.error());
      }
      return n;
    }
    if (kw == "break" || kw == "continue") {
      // definition() sets loops_ to 0, so a break inside a block is rejected even when the block
      // itself stands in a range.
      if (loops_ == 0)
        return std::unexpected(err(line, "{{" + std::string(kw) + "}} outside {{range}}"));
      if (t.size() != 1)
        return std::unexpected(err(line, "unexpected tokens after " + std::string(kw)));
      n.kind = kw == "break" ? Node::Kind::brk : Node::Kind::cont;
      return n;
    }
    if (!kw.empty() && is_keyword(kw) && kw != "true" && kw != "false" && kw != "nil") {
      return std::unexpected(err(line, "unexpected " + std::string(kw)));
    }
    // What remains is a pipeline, including declarations and assignments such as "$x := 1". Each
    // takes a number from the enclosing definition's own counter.
    n.kind = Node::Kind::action;
    n.id = cur_->actions++;
    auto p = pipeline(t, line, depth, true);
    if (!p) return std::unexpected(p.error());
    n.pipe = std::move(*p);
    return n;
  }

  // Parses a body up to its {{end}} as a separate definition. The current definition, variables
  // and loop count are set aside and put back afterwards, so nothing leaks in either direction.
  // The name is registered before the body, so a block nested inside with the same name fails. A
  // nested block is completed first: define "a" holding block "b" adds b, then a.
  base::Result<void> definition(const std::string& name, int line, int depth) {
    if (!names_.insert(name).second) {
      return std::unexpected(err(line, "template \"" + name + "\" defined twice"));
    }
    auto d = std::make_shared<Def>();
    d->name = name;
    d->file = std::string(file_);
    Def* saved = cur_;
    auto saved_vars = std::move(vars_);
    int saved_loops = loops_;
    cur_ = d.get();
    vars_ = {"$"};
    loops_ = 0;
    auto body = block_body(line, depth);
    cur_ = saved;
    vars_ = std::move(saved_vars);
    loops_ = saved_loops;
    if (!body) return std::unexpected(body.error());
    d->body = std::move(*body);
    defs_.push_back(std::move(d));
    return base::ok();
  }

  // A body that must end with {{end}}.
  base::Result<std::vector<Node>> block_body(int line, int depth) {
    // The recursion of the parser follows the nesting of the template, so this limit also bounds
    // the stack.
    if (depth + 1 > kMaxNesting) return std::unexpected(err(line, "actions nested too deep"));
    std::vector<Token> else_toks;
    int term_line = line;
    auto r = list(depth + 1, else_toks, term_line);
    if (!r) return std::unexpected(r.error());
    // An unwanted else is reported at its own line, a missing end at the line of the action that
    // was left open.
    if (r->second == Term::else_) return std::unexpected(err(term_line, "unexpected {{else}}"));
    if (r->second == Term::eof)
      return std::unexpected(err(line, "unexpected end of file: missing {{end}}"));
    return std::move(r->first);
  }

  // Handles if and with, which differ here just in the node kind. Variables declared by the
  // pipeline are known in the body and in the else part.
  base::Result<std::optional<Node>> branch(std::string_view kw, std::span<const Token> t, int line,
                                           int depth) {
    if (depth + 1 > kMaxNesting) return std::unexpected(err(line, "actions nested too deep"));
    Node n;
    n.kind = kw == "if" ? Node::Kind::if_ : Node::Kind::with;
    n.line = line;
    size_t mark = vars_.size();
    auto p = pipeline(t, line, depth, true);
    if (!p) return std::unexpected(p.error());
    n.pipe = std::move(*p);
    std::vector<Token> else_toks;
    int term_line = line;
    auto body = list(depth + 1, else_toks, term_line);
    if (!body) return std::unexpected(body.error());
    n.body = std::move(body->first);
    if (body->second == Term::eof) {
      return std::unexpected(err(line, "unexpected end of file: missing {{end}}"));
    }
    if (body->second == Term::else_) {
      if (!else_toks.empty() && else_toks[0].kind == Tok::ident &&
          (else_toks[0].text == "if" || else_toks[0].text == "with")) {
        // "else if" chains share the one {{end}}.
        std::vector<Token> rest(else_toks.begin() + 1, else_toks.end());
        // The chained action becomes the single node of this one's else part, and its own call
        // consumes the shared {{end}}. For "{{if a}}1{{else if b}}2{{else}}3{{end}}" the outer alt
        // holds one if node on b, whose body is 2 and whose alt is 3. Every link adds one to
        // depth.
        auto chained = branch(else_toks[0].text, rest, term_line, depth + 1);
        if (!chained) return std::unexpected(chained.error());
        n.alt.push_back(std::move(**chained));
      } else {
        if (!else_toks.empty())
          return std::unexpected(err(term_line, "unexpected tokens after else"));
        auto alt = block_body(term_line, depth);
        if (!alt) return std::unexpected(alt.error());
        n.alt = std::move(*alt);
      }
    }
    // Forgets every variable added since mark. Error returns skip this, which does no harm because
    // the whole parse ends there.
    vars_.resize(mark);
    return n;
  }

  base::Result<std::optional<Node>> range(std::span<const Token> t, int line, int depth) {
    if (depth + 1 > kMaxNesting) return std::unexpected(err(line, "actions nested too deep"));
    Node n;
    n.kind = Node::Kind::range;
    n.line = line;
    size_t mark = vars_.size();
    // The 2 lets a range declare an index or key as well as an element; other pipelines keep the
    // default of one.
    auto p = pipeline(t, line, depth, true, 2);
    if (!p) return std::unexpected(p.error());
    if (p->assign) return std::unexpected(err(line, "{{range}} declares its variables with :="));
    n.pipe = std::move(*p);
    // Raised for the body alone. The else part runs without an iteration, so a break there is
    // valid only if an outer range encloses this one.
    ++loops_;
    std::vector<Token> else_toks;
    int term_line = line;
    auto body = list(depth + 1, else_toks, term_line);
    --loops_;
    if (!body) return std::unexpected(body.error());
    n.body = std::move(body->first);
    if (body->second == Term::eof) {
      return std::unexpected(err(line, "unexpected end of file: missing {{end}}"));
    }
    if (body->second == Term::else_) {
      if (!else_toks.empty())
        return std::unexpected(err(term_line, "unexpected tokens after else"));
      auto alt = block_body(term_line, depth);
      if (!alt) return std::unexpected(alt.error());
      n.alt = std::move(*alt);
    }
    vars_.resize(mark);
    return n;
  }

  // Tests for presence only. Redeclaring a name adds a second entry, so cutting the stack back at
  // the inner {{end}} still leaves the outer one known.
  bool known_var(std::string_view v) const {
    for (const auto& x : vars_) {
      if (x == v) return true;
    }
    return false;
  }

  // Reads optional declarations and then the commands between the bars. decl_ok is false for
  // parenthesised pipelines and template arguments, where no variable may be introduced.
  base::Result<Pipeline> pipeline(std::span<const Token> t, int line, int depth, bool decl_ok,
                                  size_t max_decl = 1) {
    Pipeline p;
    size_t k = 0;
    // Declarations: "$x :=", "$x =", "$i, $e :=".
    {
      size_t j = 0;
      std::vector<std::string> names;
      // Names are collected on trial: unless ":=" or "=" follows, they are ignored and the tokens
      // are read again as operands. For "$i, $e := p" with max_decl 2, names gets both, j stops at
      // 3 on the ":=", and the commands start at token 4.
      while (j < t.size() && t[j].kind == Tok::var && t[j].fields.empty()) {
        names.push_back(t[j].text);
        ++j;
        if (j < t.size() && t[j].kind == Tok::comma && names.size() < max_decl) {
          ++j;
          continue;
        }
        break;
      }
      if (!names.empty() && j < t.size() &&
          (t[j].kind == Tok::declare || t[j].kind == Tok::assign)) {
        if (!decl_ok) return std::unexpected(err(line, "variable declared where none may be"));
        p.assign = t[j].kind == Tok::assign;
        if (p.assign) {
          if (names.size() != 1) return std::unexpected(err(line, "assign one variable at a time"));
          if (!known_var(names[0]))
            return std::unexpected(err(line, "undefined variable " + names[0]));
        }
        p.decl = std::move(names);
        k = j + 1;
      }
    }
    std::span<const Token> rest = t.subspan(k);
    if (rest.empty()) return std::unexpected(err(line, "missing value for command"));
    size_t start = 0;
    // Runs one step past the last token so that the final command, which no bar follows, is cut
    // off too. For "a | (b | c) | d" the bars at tokens 1 and 7 split; the one at 4 is skipped
    // with its group and handled when operand() parses the parentheses.
    for (size_t j = 0; j <= rest.size(); ++j) {
      if (j < rest.size() && rest[j].kind == Tok::lparen) {
        // Skip the parenthesised group: its bars are its own.
        int level = 0;
        for (; j < rest.size(); ++j) {
          if (rest[j].kind == Tok::lparen) ++level;
          if (rest[j].kind == Tok::rparen && --level == 0) break;
        }
        if (j == rest.size()) return std::unexpected(err(line, "unclosed left paren"));
        continue;
      }
      if (j == rest.size() || rest[j].kind == Tok::pipe) {
        auto c = command(rest.subspan(start, j - start), line, depth, !p.cmds.empty());
        if (!c) return std::unexpected(c.error());
        p.cmds.push_back(std::move(*c));
        start = j + 1;
      }
    }
    // Declared names become known after the commands are parsed, so in "$x := $x" the right side
    // means an earlier $x, or fails if there is none.
    if (!p.assign) {
      for (const auto& v : p.decl) vars_.push_back(v);
    }
    return p;
  }

  // The first operand decides: a function takes the others as arguments, anything else must stand
  // alone and can only open the pipeline, as it has no place for a piped value.
  base::Result<Command> command(std::span<const Token> t, int line, int depth, bool piped) {
    if (t.empty()) return std::unexpected(err(line, "missing command in pipeline"));
    Command c;
    for (size_t j = 0; j < t.size();) {
      auto o = operand(t, j, line, depth);
      if (!o) return std::unexpected(o.error());
      c.args.push_back(std::move(*o));
    }
    Operand& head = c.args[0];
    if (head.kind != Operand::Kind::func) {
      if (piped) return std::unexpected(err(line, "non-function in pipeline stage"));
      if (c.args.size() > 1)
        return std::unexpected(err(line, "can't give arguments to a non-function"));
    } else {
      // The piped value counts as an argument: in "p | f a b" f is checked for 3.
      auto r = arity(head, static_cast<int>(c.args.size() - 1) + (piped ? 1 : 0), line);
      if (!r) return std::unexpected(r.error());
    }
    // A function name in argument position is called without arguments, so it must accept zero. To
    // pass it some, the call has to be parenthesised.
    for (size_t j = 1; j < c.args.size(); ++j) {
      if (c.args[j].kind == Operand::Kind::func) {
        auto r = arity(c.args[j], 0, line);
        if (!r) return std::unexpected(r.error());
      }
    }
    return c;
  }

  // Checks a count against the limits of a built-in or a mapped function. With eq's minimum of 2,
  // "eq a" fails with n = 1, while "b | eq a" passes.
  base::Result<void> arity(const Operand& f, int n, int line) {
    int lo = 0, hi = -1;
    if (f.builtin != Builtin::none) {
      for (const auto& b : kBuiltins) {
        if (b.id == f.builtin) {
          lo = b.min;
          hi = b.max;
        }
      }
    } else {
      lo = f.func->min_args;
      hi = f.func->max_args;
    }
    if (n < lo || (hi >= 0 && n > hi)) {
      return std::unexpected(
          err(line, "wrong number of arguments for " + f.name + ": " + std::to_string(n)));
    }
    return base::ok();
  }

  // Reads one operand from t[j] and advances j past all its tokens, which for a parenthesised
  // group is more than one. command() relies on that progress to end its loop.
  base::Result<Operand> operand(std::span<const Token> t, size_t& j, int line, int depth) {
    const Token& tk = t[j++];
    Operand o;
    switch (tk.kind) {
      case Tok::field:
        o.kind = Operand::Kind::dot;
        o.fields = tk.fields;
        return o;
      case Tok::var:
        if (!known_var(tk.text)) return std::unexpected(err(line, "undefined variable " + tk.text));
        o.kind = Operand::Kind::var;
        o.name = tk.text;
        o.fields = tk.fields;
        return o;
      case Tok::string:
        o.kind = Operand::Kind::literal;
        o.literal = tk.text;
        return o;
      case Tok::number:
        o.kind = Operand::Kind::literal;
        o.literal = tk.number;
        return o;
      case Tok::lparen: {
        if (depth + 1 > kMaxNesting) return std::unexpected(err(line, "actions nested too deep"));
        size_t start = j;
        // Starts at 1 because the opening parenthesis is already consumed; the loop ends on the
        // one that matches it.
        int level = 1;
        for (; j < t.size(); ++j) {
          if (t[j].kind == Tok::lparen) ++level;
          if (t[j].kind == Tok::rparen && --level == 0) break;
        }
        if (j == t.size()) return std::unexpected(err(line, "unclosed left paren"));
        auto p = pipeline(t.subspan(start, j - start), line, depth + 1, false);
        if (!p) return std::unexpected(p.error());
        ++j;
        o.kind = Operand::Kind::paren;
        o.sub = std::make_shared<const Pipeline>(std::move(*p));
        // Keys apply to the group only when they touch the parenthesis: "(x).A" is one operand,
        // "(x) .A" is two.
        if (j < t.size() && t[j].kind == Tok::field && t[j].adjacent && !t[j].fields.empty()) {
          o.fields = t[j].fields;
          ++j;
        }
        return o;
      }
      case Tok::ident: {
        if (tk.text == "true" || tk.text == "false") {
          o.kind = Operand::Kind::literal;
          o.literal = tk.text == "true";
          return o;
        }
        if (tk.text == "nil") {
          o.kind = Operand::Kind::literal;
          return o;
        }
        if (is_keyword(tk.text))
          return std::unexpected(err(line, "unexpected " + tk.text + " in operand"));
        o.kind = Operand::Kind::func;
        o.name = tk.text;
        // Built-ins are searched first and funcs_ is asked only when none matched, so a map entry
        // with a built-in's name is not used.
        for (const auto& b : kBuiltins) {
          if (b.name == tk.text) o.builtin = b.id;
        }
        if (o.builtin == Builtin::none) {
          auto it = funcs_.find(tk.text);
          if (it == funcs_.end()) {
            return std::unexpected(err(line, "function \"" + tk.text + "\" not defined"));
          }
          // Points into the caller's map instead of copying, so the map must outlive the
          // definitions and keep this entry.
          o.func = &it->second;
        }
        return o;
      }
      case Tok::rparen:
        return std::unexpected(err(line, "unexpected right paren"));
      case Tok::pipe:
        return std::unexpected(err(line, "unexpected |"));
      case Tok::declare:
      case Tok::assign:
        return std::unexpected(err(line, "unexpected := or ="));
      case Tok::comma:
        return std::unexpected(err(line, "unexpected ,"));
    }
    return std::unexpected(err(line, "unexpected token"));
  }

  std::string_view set_name_, file_;
  const FuncMap& funcs_;
  std::vector<Item> items_;
  // Index of the next item, shared by all nested list() calls.
  size_t i_ = 0;
  // The definition being parsed, whose counters number its actions and calls. It does not own;
  // run() or definition() holds the object meanwhile.
  Def* cur_ = nullptr;
  // Names in scope, used as a stack: a construct notes the size at its start and cuts back to it
  // at its end.
  std::vector<std::string> vars_;
  // Ranges whose body is open within the current definition.
  int loops_ = 0;
  // Names defined by this file so far. Each file gets its own Parser, so equal names in different
  // files do not clash here.
  std::set<std::string> names_;
  std::vector<std::shared_ptr<Def>> defs_;
};

}  // namespace

// Lexes the whole text before parsing any of it, so a lexical error near the end is reported ahead
// of a syntax error near the start. The text may be released after the call, but funcs may not,
// because the definitions keep pointers into it.
base::Result<std::vector<std::shared_ptr<Def>>> parse_file(std::string_view set_name,
                                                           std::string_view file,
                                                           std::string_view text,
                                                           const FuncMap& funcs) {
  auto items = Lexer(file, text).run();
  if (!items) return std::unexpected(items.error());
  return Parser(set_name, file, funcs, std::move(*items)).run();
}

}  // namespace kestrane::platform::tmpl
