// Deciding every action's escaping: a small HTML, JavaScript and CSS reader walks each
// template's text from its starting context, and each action takes the context it lands in.
// A template called from several contexts is analysed once for each.
#include <array>
#include <set>

#include "platform/template/internal.hpp"

namespace kestrane::platform::tmpl {

namespace {

// Only two of these states need a second look to choose an escaping: value goes on to attr (and
// url), and raw goes on to el and then js or css. The others give one answer whatever the
// remaining fields hold.
enum class St : std::uint8_t {
  text,
  tag_open,      // "<"
  end_tag_open,  // "</"
  tag_name,
  end_tag,  // "</name" up to ">"
  bang,     // "<!", maybe the start of a comment
  markup,   // a declaration or bogus comment, up to ">"
  comment,  // "<!--" up to "-->"
  tag,      // between attributes
  attr_name,
  after_attr_name,
  before_value,
  value,     // quoted attribute value
  unquoted,  // unquoted attribute value
  raw,       // content of script, style, title, textarea and raw text elements
};

enum class El : std::uint8_t { none, script, script_json, script_other, style, rcdata, rawtext };
enum class Attr : std::uint8_t { none, plain, url, script_type, event, style, unsafe };
// How far a quoted URL value has been read: nothing yet, then text that may still turn out to be a
// scheme, then past a ':' or '/', then past a '?' or '#'. In "a/b?c" the 'a' gives pre, the '/'
// path and the '?' query.
enum class Url : std::uint8_t { start, pre, path, query };
// The _esc states last for exactly one character, the one after a backslash. slash and tmpl_dollar
// hold a character whose meaning depends on the next one. Nothing in js_char leaves unknown.
enum class Js : std::uint8_t {
  code,
  slash,
  dq,
  dq_esc,
  sq,
  sq_esc,
  tmpl,
  tmpl_esc,
  tmpl_dollar,
  regex,
  regex_esc,
  regex_class,
  regex_class_esc,
  line_comment,
  block_comment,
  block_comment_star,
  unknown,
};
enum class Css : std::uint8_t { code, slash, dq, dq_esc, sq, sq_esc, comment, comment_star };

// The complete state of the reader, copied by value into each branch and call. It is compared as a
// whole when branches meet and is part of the cache key, so a field that no longer matters has to
// be reset, or two places that read alike would count as different contexts.
struct Ctx {
  St st = St::text;
  El el = El::none;
  Attr attr = Attr::none;
  Url url = Url::start;
  Js js = Js::code;
  Css css = Css::code;
  // Whether a '/' met now in JavaScript code would begin a regular expression rather than a
  // division.
  bool regex_ok = true;
  // A tag or attribute name was ended by an action or branch: the next text must not go on
  // with it, or the browser would read one name where this reader read two.
  bool cut = false;
  char delim = 0;
  std::uint8_t n = 0;  // progress through "<!--", "-->" or the closing tag of a raw element
  std::string name;    // tag name, then attribute name; in raw content the element's name
  std::string type;    // a script's type attribute
  // Inside a tag this also gathers the attribute name. It is kept apart from name because the tag
  // name is still needed when the tag ends.
  std::string word;    // JavaScript identifier being read

  bool operator==(const Ctx&) const = default;

  // Ten fixed single bytes come first, so they need no separators; the three strings of varying
  // length follow with a NUL between them. A new field has to be added here as well, or contexts
  // that differ in it would share one analysis.
  std::string key() const {
    std::string k;
    for (auto b :
         {static_cast<int>(st), static_cast<int>(el), static_cast<int>(attr), static_cast<int>(url),
          static_cast<int>(js), static_cast<int>(css), static_cast<int>(regex_ok),
          static_cast<int>(cut), static_cast<int>(delim), static_cast<int>(n)}) {
      k.push_back(static_cast<char>(b));
    }
    k += name + '\0' + type + '\0' + word;
    return k;
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as identifier characters, which keeps a UTF-8 letter inside its word.
// The cast is needed because plain char may be signed.
bool is_ident(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Stores lower case, since the later comparisons are with lower-case literals. The cap bounds the
// size of contexts and their keys; a tag name cut at 64 characters is still too long to equal an
// element listed in element_of.
void append_capped(std::string& s, char c) {
  if (s.size() < 64) s.push_back(lower(c));
}

El element_of(std::string_view name) {
  if (name == "script") return El::script;
  if (name == "style") return El::style;
  if (name == "title" || name == "textarea") return El::rcdata;
  if (name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes") {
    return El::rawtext;
  }
  return El::none;
}

// Expects the attribute name in c.name and the element kind in c.el, which matters because "type"
// is special only on a script. Prefixes are stripped after the first checks, so "data-src" is
// judged as "src" and becomes a URL, while "data-count" becomes "count" and stays plain.
Attr attr_of(const Ctx& c) {
  std::string_view n = c.name;
  if (n.starts_with("on")) return Attr::event;
  if (n == "style") return Attr::style;
  if (n == "srcdoc" || n == "srcset" || n == "imagesrcset") return Attr::unsafe;
  if (c.el == El::script && n == "type") return Attr::script_type;
  for (std::string_view prefix : {"data-", "xlink:", "xml:"}) {
    if (n.starts_with(prefix)) n.remove_prefix(prefix.size());
  }
  static constexpr std::array<std::string_view, 19> kUrl = {
      "href",     "src",      "action", "formaction", "cite",  "poster",  "background",
      "longdesc", "codebase", "data",   "manifest",   "icon",  "profile", "usemap",
      "classid",  "archive",  "ping",   "dynsrc",     "lowsrc"};
  for (auto u : kUrl) {
    if (n == u) return Attr::url;
  }
  // Names outside the list are taken for URLs when they merely contain one of these parts:
  // "data-image-url" is reduced to "image-url" and matches on "url".
  for (std::string_view part : {"url", "uri", "src", "href"}) {
    if (n.find(part) != std::string_view::npos) return Attr::url;
  }
  return Attr::plain;
}

// Parameters, white space and case are dropped first, so "Text/JavaScript; charset=utf-8" compares
// as "text/javascript". A missing or empty type means JavaScript. An unlisted type gives
// script_other, in which actions are refused.
El script_kind(std::string_view type) {
  std::string t;
  for (char ch : type) {
    if (ch == ';') break;
    if (!is_ws(ch)) t.push_back(lower(ch));
  }
  if (t.empty() || t == "module" || t == "text/javascript" || t == "application/javascript" ||
      t == "text/ecmascript" || t == "application/ecmascript" || t == "javascript") {
    return El::script;
  }
  if (t == "application/json" || t == "application/ld+json" || t == "importmap" ||
      t == "speculationrules") {
    return El::script_json;
  }
  return El::script_other;
}

// After these words an operand is expected, so the '/' in "return /x/" opens a regular expression,
// whereas after another identifier, as in "total / x", it divides.
bool js_keyword_before_regex(std::string_view w) {
  for (std::string_view k : {"return", "typeof", "instanceof", "in", "of", "new", "delete", "void",
                             "throw", "case", "do", "else", "yield", "await"}) {
    if (w == k) return true;
  }
  return false;
}

void start_tag_done(Ctx& c) {
  El el = element_of(c.name);
  if (el == El::script) el = script_kind(c.type);
  c.attr = Attr::none;
  c.type.clear();
  if (el == El::none) {
    c = Ctx{};
    return;
  }
  // raw_char matches the closing tag against this name, so it has to be saved before the reset
  // wipes it.
  std::string name = c.name;
  c = Ctx{};
  c.st = St::raw;
  c.el = el;
  c.name = std::move(name);
}

// Advances the JavaScript reader by one character. A '/' is settled one character late: in "a / b"
// the 'a' sets regex_ok to false, the '/' moves to slash, and the following space finds regex_ok
// false, so it was a division and an operand is expected again.
void js_char(Ctx& c, char ch) {
  auto code = [&](char x) {
    if (is_ident(x)) {
      // Sixteen characters are more than the longest keyword looked for, "instanceof" with ten, so
      // a truncated word cannot match one. The answer is recomputed for each character: "in"
      // allows a regular expression, "ind" no longer does.
      if (c.word.size() < 16) c.word.push_back(x);
      c.regex_ok = js_keyword_before_regex(c.word);
      return;
    }
    c.word.clear();
    switch (x) {
      case '"':
        c.js = Js::dq;
        break;
      case '\'':
        c.js = Js::sq;
        break;
      case '`':
        c.js = Js::tmpl;
        break;
      case '/':
        c.js = Js::slash;
        break;
      case ')':
      case ']':
        c.regex_ok = false;
        break;
      // White space ends the word but leaves regex_ok alone, so the decision made by "return"
      // still holds at the '/' after the space.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '\f':
        break;
      default:
        c.regex_ok = true;
        break;
    }
  };
  switch (c.js) {
    case Js::code:
      code(ch);
      break;
    case Js::slash:
      if (ch == '/') {
        c.js = Js::line_comment;
      } else if (ch == '*') {
        c.js = Js::block_comment;
      } else if (c.regex_ok) {
        // The character after the opening '/' already belongs to the pattern and may be a
        // backslash or '[', so it is read again under the regex rules.
        c.js = Js::regex;
        js_char(c, ch);
      } else {
        c.js = Js::code;
        c.regex_ok = true;
        code(ch);
      }
      break;
    case Js::dq:
    case Js::sq:
      if (ch == '\\') {
        c.js = c.js == Js::dq ? Js::dq_esc : Js::sq_esc;
      } else if (ch == (c.js == Js::dq ? '"' : '\'') || ch == '\n') {
        c.js = Js::code;
        c.regex_ok = false;
      }
      break;
    case Js::dq_esc:
      c.js = Js::dq;
      break;
    case Js::sq_esc:
      c.js = Js::sq;
      break;
    case Js::tmpl:
      if (ch == '\\') c.js = Js::tmpl_esc;
      if (ch == '`') {
        c.js = Js::code;
        c.regex_ok = false;
      }
      if (ch == '$') c.js = Js::tmpl_dollar;
      break;
    case Js::tmpl_esc:
      c.js = Js::tmpl;
      break;
    case Js::tmpl_dollar:
      // A substitution nests code and literals that this reader does not follow: the rest
      // of the script is beyond it.
      if (ch == '{') {
        c.js = Js::unknown;
      } else {
        // The character is read again as template text, because it may be the closing backquote, a
        // backslash or another '$'. In "$${" the second '$' returns to tmpl_dollar and the '{' is
        // still recognised.
        c.js = Js::tmpl;
        js_char(c, ch);
      }
      break;
    case Js::regex:
      if (ch == '\\') c.js = Js::regex_esc;
      if (ch == '[') c.js = Js::regex_class;
      if (ch == '/' || ch == '\n') {
        c.js = Js::code;
        c.regex_ok = false;
      }
      break;
    case Js::regex_esc:
      c.js = Js::regex;
      break;
    // A '/' inside a class does not end the expression: "/[/]/" closes at its last character.
    case Js::regex_class:
      if (ch == '\\') c.js = Js::regex_class_esc;
      if (ch == ']') c.js = Js::regex;
      break;
    case Js::regex_class_esc:
      c.js = Js::regex_class;
      break;
    case Js::line_comment:
      if (ch == '\n') {
        c.js = Js::code;
        c.regex_ok = true;
      }
      break;
    case Js::block_comment:
      if (ch == '*') c.js = Js::block_comment_star;
      break;
    case Js::block_comment_star:
      if (ch == '/') {
        c.js = Js::code;
        c.regex_ok = true;
      } else if (ch != '*') {
        c.js = Js::block_comment;
      }
      break;
    // The rest of the script is swallowed here. The way out is raw_char finding the closing tag,
    // which replaces the whole context.
    case Js::unknown:
      break;
  }
}

void css_char(Ctx& c, char ch) {
  switch (c.css) {
    case Css::code:
      if (ch == '"') c.css = Css::dq;
      if (ch == '\'') c.css = Css::sq;
      if (ch == '/') c.css = Css::slash;
      break;
    case Css::slash:
      // The slash may have been an ordinary character, so unless '*' follows, the new character is
      // read again as code; a quote right after a slash still opens a string.
      c.css = Css::code;
      if (ch == '*') {
        c.css = Css::comment;
      } else {
        css_char(c, ch);
      }
      break;
    case Css::dq:
    case Css::sq:
      if (ch == '\\') {
        c.css = c.css == Css::dq ? Css::dq_esc : Css::sq_esc;
      } else if (ch == (c.css == Css::dq ? '"' : '\'') || ch == '\n') {
        c.css = Css::code;
      }
      break;
    case Css::dq_esc:
      c.css = Css::dq;
      break;
    case Css::sq_esc:
      c.css = Css::sq;
      break;
    case Css::comment:
      if (ch == '*') c.css = Css::comment_star;
      break;
    case Css::comment_star:
      if (ch == '/') {
        c.css = Css::code;
      } else if (ch != '*') {
        c.css = Css::comment;
      }
      break;
  }
}

void url_char(Ctx& c, char ch) {
  if (c.url == Url::query) return;
  if (ch == '?' || ch == '#') {
    c.url = Url::query;
  } else if (c.url != Url::path) {
    c.url = (ch == ':' || ch == '/') ? Url::path : Url::pre;
  }
}

// Content of a raw element: watch for its closing tag, and read scripts and styles.
void raw_char(Ctx& c, std::string_view s, size_t& i) {
  char ch = s[i];
  // n counts the characters of "</name" matched so far. For a script the full count is 8, and the
  // character after it decides: "</script>" closes the element, while "</scripts" starts the count
  // over.
  size_t want = 2 + c.name.size();
  // This check comes before the script or style is read and ignores its state, so a closing tag
  // inside a JavaScript string or comment ends the element too.
  if (c.n == want) {
    if (is_ws(ch) || ch == '/' || ch == '>') {
      c = Ctx{};
      c.st = ch == '>' ? St::text : St::end_tag;
      return;
    }
    c.n = 0;
  } else if (c.n > 0) {
    // With n at 1 the '<' has been seen and '/' is due; from 2 on, the name's characters are due
    // from index 0.
    char expect = c.n == 1 ? '/' : c.name[c.n - 2];
    c.n = lower(ch) == expect ? static_cast<std::uint8_t>(c.n + 1) : 0;
  }
  // The character that broke a match may itself begin a new one, as the second '<' does in
  // "<</script>".
  if (c.n == 0 && ch == '<') c.n = 1;
  if (c.el == El::script || c.el == El::script_json) {
    // "<!--" in a script changes how the HTML reader looks for its end; do not follow it.
    if (ch == '<' && s.substr(i, 4) == "<!--") c.js = Js::unknown;
    js_char(c, ch);
  } else if (c.el == El::style) {
    css_char(c, ch);
  }
}

// Carries c through one piece of text and may be called again with the next piece, so whatever
// spans an action has to live in c. Each pass of the loop consumes one character; "--i" hands the
// character back to be read again in the new state.
void feed(Ctx& c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (c.st) {
      case St::text: {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) return;
        i = lt;
        c.st = St::tag_open;
        break;
      }
      case St::tag_open:
        if (is_alpha(ch)) {
          c.st = St::tag_name;
          c.name.assign(1, lower(ch));
        } else if (ch == '/') {
          c.st = St::end_tag_open;
        } else if (ch == '!') {
          c.st = St::bang;
          c.n = 0;
        } else if (ch == '?') {
          c.st = St::markup;
        } else {
          // A '<' not followed by a name, '/', '!' or '?' is plain text, as in "a < b". The
          // character is handed back because it may be another '<' that does open a tag.
          c.st = St::text;
          --i;
        }
        break;
      case St::end_tag_open:
        if (ch == '>') {
          c.st = St::text;
        } else {
          c.st = is_alpha(ch) ? St::end_tag : St::markup;
        }
        break;
      case St::end_tag:
      case St::markup:
        if (ch == '>') c = Ctx{};
        break;
      case St::bang:
        // n counts the dashes after "<!". The second one opens a comment; another character before
        // that makes it a declaration, or ends it at once if it is '>'.
        if (ch == '-' && ++c.n == 2) {
          c.st = St::comment;
          c.n = 0;
        } else if (ch != '-') {
          c.st = ch == '>' ? St::text : St::markup;
          c.n = 0;
        }
        break;
      case St::comment:
        if (ch == '-') {
          // n is the run of dashes just read, held at 2 so that "--->" closes the comment as well;
          // another character sets it back to 0.
          if (c.n < 2) ++c.n;
        } else if (ch == '>' && c.n >= 2) {
          c = Ctx{};
        } else {
          c.n = 0;
        }
        break;
      case St::tag_name:
        if (is_ws(ch) || ch == '/') {
          c.st = St::tag;
        } else if (ch == '>') {
          start_tag_done(c);
        } else {
          append_capped(c.name, ch);
        }
        // The element has to be known before the attributes are read, since attr_of treats "type"
        // on a script differently.
        if (c.st == St::tag) c.el = element_of(c.name);
        break;
      case St::tag:
        if (ch == '>') {
          // A '/' separates attributes just as a space does. Other characters, '=' included, begin
          // a new name.
          start_tag_done(c);
        } else if (!is_ws(ch) && ch != '/') {
          c.st = St::attr_name;
          c.attr = Attr::none;
          c.word.assign(1, lower(ch));
        }
        break;
      case St::attr_name:
        if (is_ws(ch)) {
          c.st = St::after_attr_name;
        } else if (ch == '=') {
          c.st = St::before_value;
        } else if (ch == '>') {
          start_tag_done(c);
        } else if (ch == '/') {
          c.st = St::tag;
        } else {
          append_capped(c.word, ch);
        }
        break;
      case St::after_attr_name:
        if (ch == '=') {
          c.st = St::before_value;
        } else if (ch == '>') {
          start_tag_done(c);
        } else if (ch == '/') {
          c.st = St::tag;
        } else if (!is_ws(ch)) {
          c.st = St::attr_name;
          c.word.assign(1, lower(ch));
        }
        break;
      case St::before_value:
        if (is_ws(ch)) break;
        {
          // The attribute's kind is known once its name is complete.
          Ctx probe = c;
          // attr_of reads the name field, so the attribute name is put into a copy; c.name keeps
          // the tag name that start_tag_done needs.
          probe.name = c.word;
          c.attr = attr_of(probe);
          c.word.clear();
          if (c.attr == Attr::script_type) c.type.clear();
        }
        if (ch == '"' || ch == '\'') {
          c.st = St::value;
          c.delim = ch;
          c.url = Url::start;
        } else if (ch == '>') {
          start_tag_done(c);
        } else {
          c.st = St::unquoted;
          // The first character of an unquoted value is handed back so that it reaches the
          // unquoted state; without this, type=module would be recorded as "odule".
          --i;
        }
        break;
      case St::value:
        if (ch == c.delim) {
          c.st = St::tag;
          // Clearing what the value left behind makes the context after href="a" equal to the one
          // after href="b/c", so branches with different values can meet.
          c.attr = Attr::none;
          c.delim = 0;
          c.url = Url::start;
        } else if (c.attr == Attr::url) {
          url_char(c, ch);
        } else if (c.attr == Attr::script_type && c.type.size() < 64) {
          c.type.push_back(ch);
        }
        break;
      case St::unquoted:
        if (is_ws(ch)) {
          c.st = St::tag;
          c.attr = Attr::none;
        } else if (ch == '>') {
          start_tag_done(c);
        } else if (c.attr == Attr::script_type && c.type.size() < 64) {
          c.type.push_back(ch);
        }
        break;
      case St::raw:
        raw_char(c, s, i);
        break;
    }
  }
}

// The escaping of an action in context c, and c after its output; or why it cannot be.
base::Result<Esc> action_in(Ctx& c) {
  auto no = [](std::string_view what) {
    return std::unexpected(base::Error(base::ErrKind::invalid, std::string(what)));
  };
  // Refusals carry just the reason; walk adds the file and line. Where an action is allowed, c is
  // moved on as if its output had been read.
  switch (c.st) {
    case St::text:
      return Esc::html;
    case St::tag_open:
    case St::end_tag_open:
    case St::tag_name:
    case St::end_tag:
      return no("action in a tag name");
    case St::bang:
    case St::markup:
    case St::comment:
      return no("action in an HTML comment or declaration");
    case St::tag:
    case St::attr_name:
    case St::after_attr_name:
      return no("action in a tag where an attribute name belongs");
    case St::before_value:
    // White space or '>' in the output would end an unquoted value, so no action is accepted
    // there.
    case St::unquoted:
      return no("action in an unquoted attribute value");
    case St::value:
      switch (c.attr) {
        case Attr::event:
          return no("action in an event handler attribute");
        case Attr::style:
          return no("action in a style attribute");
        case Attr::unsafe:
          return no("action in a srcdoc or srcset attribute");
        case Attr::script_type:
          return no("action in the type of a script");
        case Attr::url: {
          // The escaping follows the position before the action, while c moves past it: in
          // "{{.A}}{{.B}}" the first action gets url_start and the second url_pre.
          Url at = c.url;
          if (c.url == Url::start) c.url = Url::pre;
          switch (at) {
            case Url::start:
              return Esc::url_start;
            case Url::pre:
              return Esc::url_pre;
            case Url::path:
              return Esc::url_path;
            case Url::query:
              return Esc::url_query;
          }
          return Esc::url_query;
        }
        default:
          return Esc::attr;
      }
    case St::raw:
      // From 2 on, "</" has been matched and the output would continue the element's closing tag,
      // as in "</scr{{.X}}".
      if (c.n >= 2) return no("action in a closing tag");
      switch (c.el) {
        case El::rcdata:
        case El::rawtext:
          return Esc::rcdata;
        case El::script_other:
          return no("action in a script of a type other than JavaScript or JSON");
        case El::script:
        case El::script_json:
          switch (c.js) {
            case Js::code:
              // The action stands for a complete value, so it ends the identifier being read and a
              // '/' after it is a division, as in "{{.N}} / 2".
              c.word.clear();
              c.regex_ok = false;
              return Esc::js_value;
            case Js::slash:
              // The '/' just read is still undecided. If an operand was due, it opened a regular
              // expression; otherwise it was a division and the action is its right-hand side, as
              // in "a /{{.N}}".
              if (c.regex_ok) return no("action in a JavaScript regular expression");
              c.js = Js::code;
              c.regex_ok = false;
              return Esc::js_value;
            case Js::dq:
            case Js::sq:
              return Esc::js_string;
            case Js::tmpl:
            case Js::tmpl_esc:
            case Js::tmpl_dollar:
              return no("action in a JavaScript template literal");
            case Js::regex:
            case Js::regex_esc:
            case Js::regex_class:
            case Js::regex_class_esc:
              return no("action in a JavaScript regular expression");
            case Js::line_comment:
            case Js::block_comment:
            case Js::block_comment_star:
              return no("action in a JavaScript comment");
            case Js::dq_esc:
            case Js::sq_esc:
              return no("action after a backslash in a JavaScript string");
            case Js::unknown:
              return no(
                  "action where the script cannot be followed (a template literal substitution or "
                  "\"<!--\")");
          }
          break;
        case El::style:
          switch (c.css) {
            case Css::code:
            case Css::slash:
              c.css = Css::code;
              return Esc::css_value;
            case Css::dq:
            case Css::sq:
              return Esc::css_string;
            case Css::comment:
            case Css::comment_star:
              return no("action in a CSS comment");
            case Css::dq_esc:
            case Css::sq_esc:
              return no("action after a backslash in a CSS string");
          }
          break;
        case El::none:
          return Esc::html;
      }
      break;
  }
  // Each enumerator handled above returns, so this line is reached only with a value outside the
  // enums.
  return no("action in an unknown context");
}

// Two branches ending in c1 and c2 meet; inside a URL the stricter escaping is kept.
std::optional<Ctx> join(const Ctx& a, const Ctx& b) {
  if (a == b) return a;
  Ctx x = a, y = b;
  // Setting both positions to query makes the comparison ignore them. With href="/a{{if
  // .Q}}?x=1{{end}}" one branch ends in path and the other in query, and the result is query.
  x.url = y.url = Url::query;
  if (x == y && a.st == St::value && a.attr == Attr::url) return x;
  // <input {{if .C}}checked{{end}}>: a branch that ends after an attribute name meets one
  // that ends between attributes. What follows reads the same from both unless it is "=",
  // which then starts an attribute name, where an action is refused.
  auto between = [](Ctx c) {
    if (c.st == St::attr_name || c.st == St::after_attr_name) {
      c.st = St::tag;
      c.word.clear();
      c.cut = true;
    }
    return c;
  };
  x = between(a);
  y = between(b);
  // cut is left out of the comparison and then kept if either branch had it, because the
  // restriction on the next text must hold whichever branch ran.
  bool cut = x.cut || y.cut;
  x.cut = y.cut = false;
  if (x == y) {
    x.cut = cut;
    return x;
  }
  // A branch that ended a JavaScript identifier and one that did not meet in code.
  x = a;
  y = b;
  // Branches ending in "x" and "y" agree that a '/' would divide, so only the word is dropped.
  // Branches ending in "return" and "x" disagree on regex_ok and do not meet.
  if (x.st == St::raw && x.js == Js::code && y.js == Js::code && x.regex_ok == y.regex_ok) {
    x.word.clear();
    y.word.clear();
    if (x == y) return x;
  }
  return std::nullopt;
}

// call() keeps one State per template and starting context, and walk() carries a context through a
// node list, coming back to call() for each template call. The results go into Instance objects:
// an escaping for each action and a callee for each call.
class Analyser {
 public:
  explicit Analyser(SetData& s) : s_(s) {}

  // Every template is read from HTML text, so that it can be executed by name. One that
  // other templates call may be written for another context (a piece of script, say): when
  // it fails in HTML text it is only checked where it is called from, and cannot be executed
  // on its own.
  base::Result<void> run() {
    std::set<std::string, std::less<>> called;
    for (const auto& [name, def] : s_.defs) collect_calls(def->body, called);
    for (const auto& [name, def] : s_.defs) {
      added_.clear();
      auto r = call(name, Ctx{}, 0, def->file, 0);
      if (r) {
        s_.entries[name] = r->first;
        continue;
      }
      if (!called.contains(name)) return std::unexpected(r.error());
      // A failed analysis leaves states that are not done, which a later call would mistake for a
      // recursion in progress. Those made during this attempt are therefore dropped, finished ones
      // too, and are worked out again when a caller needs them.
      for (const auto& k : added_) states_.erase(k);
    }
    return base::ok();
  }

 private:
  struct State {
    // Not owned: the set's instances own the object, and it stays at its address after the State
    // is erased.
    Instance* inst = nullptr;
    Ctx end;
    bool done = false;
    bool assumed = false;  // a recursive call took end == start before it was known
  };

  base::Error err(const Def& d, int line, std::string_view what) {
    return base::Error(base::ErrKind::invalid,
                       d.file + ":" + std::to_string(line) + ": " + std::string(what));
  }

  base::Result<std::pair<const Instance*, Ctx>> call(const std::string& name, const Ctx& start,
                                                     int depth, const std::string& file, int line) {
    auto dit = s_.defs.find(name);
    if (dit == s_.defs.end()) {
      return std::unexpected(
          base::Error(base::ErrKind::invalid,
                      file + ":" + std::to_string(line) + ": no template \"" + name + "\""));
    }
    std::string key = name + '\0' + start.key();
    auto it = states_.find(key);
    if (it != states_.end()) {
      // The template is already being walked further up, so this is a recursive call. Its end is
      // not known yet; it is taken to equal the start, and the outer call checks that once its own
      // walk finishes.
      if (!it->second.done) {
        it->second.assumed = true;
        return std::pair{it->second.inst, start};
      }
      return std::pair{it->second.inst, it->second.end};
    }
    // Depth grows with nested blocks as well as with calls. This also stops a recursion that
    // arrives in a new context each time and so never finds an existing state.
    if (depth > kMaxCalls) {
      return std::unexpected(
          base::Error(base::ErrKind::invalid,
                      file + ":" + std::to_string(line) + ": template calls nested too deep"));
    }
    const Def& def = *dit->second;
    auto inst = std::make_unique<Instance>();
    inst->def = &def;
    inst->esc.assign(static_cast<size_t>(def.actions), Esc::none);
    inst->callees.assign(static_cast<size_t>(def.calls), nullptr);
    Instance* raw = inst.get();
    s_.instances.push_back(std::move(inst));
    // Must be stored before the walk, or a recursive call would not find it and would begin the
    // analysis again.
    states_[key] = State{raw, start, false, false};
    added_.push_back(key);
    auto end = walk(def, *raw, def.body, start, depth + 1);
    if (!end) return std::unexpected(end.error());
    State& st = states_[key];
    // A template that does not call itself in this context may end in a different one; the two
    // must agree only when a recursive call relied on it.
    if (st.assumed && !(*end == start)) {
      return std::unexpected(err(
          def, line, "recursive template \"" + name + "\" ends in another context than it starts"));
    }
    st.done = true;
    st.end = *end;
    return std::pair{static_cast<const Instance*>(raw), *end};
  }

  base::Result<Ctx> walk(const Def& def, Instance& inst, const std::vector<Node>& nodes, Ctx c,
                         int depth) {
    for (const auto& n : nodes) {
      // Ranges that change their context are read twice; bound the work nesting could make.
      if (++work_ > kMaxWork)
        return std::unexpected(err(def, n.line, "templates too complex to analyse"));
      switch (n.kind) {
        case Node::Kind::text: {
          if (c.cut) {
            char first = n.text.empty() ? ' ' : n.text[0];
            // In "<h{{if .B}}1{{end}}>" the name "h" was closed at the action, so the "1" is
            // refused: a browser could read "h1". White space, '/' or '>' ends the name for the
            // browser as well.
            if (!is_ws(first) && first != '/' && first != '>') {
              return std::unexpected(
                  err(def, n.line, "a tag or attribute name runs on after an action"));
            }
            c.cut = false;
          }
          feed(c, n.text);
          // A tag name that the text leaves open ends here: what follows is attributes.
          if (c.st == St::tag_name) {
            c.st = St::tag;
            c.el = element_of(c.name);
            c.cut = true;
          }
          break;
        }
        case Node::Kind::action: {
          // An action that declares a variable leaves the context as it is, and its slot stays
          // Esc::none.
          if (!n.pipe.decl.empty()) break;
          auto e = action_in(c);
          if (!e) return std::unexpected(err(def, n.line, e.error().message()));
          inst.esc[static_cast<size_t>(n.id)] = *e;
          break;
        }
        case Node::Kind::if_:
        case Node::Kind::with: {
          auto a = walk(def, inst, n.body, c, depth + 1);
          if (!a) return a;
          // Both branches start from the same c. Without an {{else}} the list is empty and the
          // walk returns c itself, so the body has to end in a context that can meet its start.
          auto b = walk(def, inst, n.alt, c, depth + 1);
          if (!b) return b;
          auto j = join(*a, *b);
          if (!j)
            return std::unexpected(
                err(def, n.line, "{{if}} or {{with}} branches end in different contexts"));
          c = *j;
          break;
        }
        case Node::Kind::range: {
          loops_.push_back(c);
          auto a = walk(def, inst, n.body, c, depth + 1);
          if (!a) return a;
          // The body may run again after itself, so its end has to meet its start. If the joined
          // context differs, the body is read again from there and must end exactly there. That
          // second reading overwrites the escapings: in a URL path, "{{range .X}}{{.}}?{{end}}"
          // first gives url_path, then url_query, which serves all rounds.
          auto j = join(c, *a);
          if (j && !(*j == c)) {
            loops_.back() = *j;
            a = walk(def, inst, n.body, *j, depth + 1);
            if (!a) return a;
            if (!(*a == *j)) j.reset();
          }
          loops_.pop_back();
          if (!j)
            return std::unexpected(
                err(def, n.line, "{{range}} body ends in another context than it starts"));
          // The {{else}} part runs when there were no rounds, so it starts from the context before
          // the range and not from the joined one.
          auto b = walk(def, inst, n.alt, c, depth + 1);
          if (!b) return b;
          auto k = join(*j, *b);
          if (!k)
            return std::unexpected(
                err(def, n.line, "{{range}} and its {{else}} end in different contexts"));
          c = *k;
          break;
        }
        case Node::Kind::brk:
        case Node::Kind::cont:
          // Leaving a round early has to leave the context where a round starts, since that is
          // what the code after the range was analysed with.
          if (loops_.empty() || !(loops_.back() == c)) {
            return std::unexpected(
                err(def, n.line,
                    "{{break}} or {{continue}} in another context than its {{range}} starts"));
          }
          break;
        case Node::Kind::call: {
          // A {{break}} in the called template must not match a range of its caller, so the callee
          // starts with no open ranges and the caller's are put back afterwards, also on failure.
          auto saved = std::move(loops_);
          loops_.clear();
          auto r = call(n.callee, c, depth + 1, def.file, n.line);
          loops_ = std::move(saved);
          if (!r) return std::unexpected(r.error());
          inst.callees[static_cast<size_t>(n.id)] = r->first;
          c = r->second;
          break;
        }
      }
    }
    return c;
  }

  // Counted over the whole run, not per template. Twenty nested ranges that each need a second
  // reading visit the innermost body 2^20 = 1,048,576 times; one level more makes 2,097,152 and
  // passes the limit.
  static constexpr long kMaxWork = 2'000'000;
  static void collect_calls(const std::vector<Node>& nodes,
                            std::set<std::string, std::less<>>& out) {
    for (const auto& n : nodes) {
      if (n.kind == Node::Kind::call) out.insert(n.callee);
      collect_calls(n.body, out);
      collect_calls(n.alt, out);
    }
  }

  SetData& s_;
  std::vector<std::string> added_;  // states made since the current entry's analysis began
  long work_ = 0;
  std::map<std::string, State> states_;
  std::vector<Ctx> loops_;
};

}  // namespace

// On an error the set may already hold entries and instances from templates read earlier. On
// success, a template without an entry is one that could be analysed only from its callers.
base::Result<void> analyse(SetData& set) { return Analyser(set).run(); }

}  // namespace kestrane::platform::tmpl
