/*
 * Checks the HTML template engine from source text to output: syntax, built-in functions, escaping
 * by context, error messages, limits, prepared pages and loading a directory of templates. Most
 * tests pass through build, which parses named texts with the functions of test_funcs into a Set,
 * and through run, which renders that set and turns a failure into text marked with the stage it
 * came from. Escaping is settled when a set is built, so an action in a place that cannot be
 * escaped fails there, before any data is seen. The later tests use builders, sinks and sets
 * directly where copies, partial output or threads matter.
 */
#include "platform/template/template.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/embedded/embedded.hpp"

namespace kestrane::platform::tmpl {
namespace {

using nlohmann::json;

// Each entry holds the callback and its smallest and largest number of arguments. A call with a
// wrong count is refused while parsing, so callbacks with fixed counts index a without checking
// its size.
FuncMap test_funcs() {
  FuncMap f;
  f["upper"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                      // Anything but a string becomes an empty text, because get<std::string>
                      // throws on another JSON type.
                      std::string s = a[0].json().is_string() ? a[0].json().get<std::string>() : "";
                      // The cast to unsigned char is needed because toupper is undefined for
                      // negative values, which bytes of UTF-8 text can be where char is signed.
                      for (auto& c : s)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                      return Value(json(s));
                    },
                    1, 1};
  f["join"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                     std::string out;
                     // The separator is written only once out has content, so leading empty
                     // elements leave no trace: "" and "a" join to "a". Elements must be strings,
                     // or get throws.
                     for (const auto& e : a[0].json()) {
                       if (!out.empty()) out += a[1].json().get<std::string>();
                       out += e.get<std::string>();
                     }
                     return Value(json(out));
                   },
                   2, 2};
  f["bold"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                     // The argument is deliberately not escaped. The result is marked as HTML,
                     // which lets the tests see that it goes in raw in HTML text but is escaped in
                     // attributes, scripts and textareas.
                     return Value::safe_html("<b>" + a[0].json().get<std::string>() + "</b>");
                   },
                   1, 1};
  f["dict"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                     json m = json::object();
                     // Arguments are taken as pairs of key and value, and a key without a value is
                     // dropped: with three arguments, i = 0 makes a pair, while i = 2 fails the
                     // test 3 < 3. A repeated key keeps its last value. The bounds 0 and -1 below
                     // leave the number of arguments open.
                     for (size_t i = 0; i + 1 < a.size(); i += 2) {
                       m[a[i].json().get<std::string>()] = a[i + 1].json();
                     }
                     return Value(std::move(m));
                   },
                   0, -1};
  // Fails on every call, so a test can see how an error from a function is wrapped with its name,
  // file and line.
  f["boom"] = Func{
      [](std::span<const Value>) -> base::Result<Value> { return base::fail("it broke"); }, 0, 0};
  return f;
}

// Files are parsed in the order given, and that order matters because a later file may replace a
// template of an earlier one. Text outside any define becomes the template "t", named after the
// builder and not after the file. The first file that fails to parse ends the work with its error.
base::Result<Set> build(std::vector<std::pair<std::string, std::string>> files) {
  Builder b("t", test_funcs());
  for (const auto& [name, text] : files) {
    auto r = b.parse(name, text);
    if (!r) return std::unexpected(r.error());
  }
  return b.build();
}

// Returns the output, or the error behind "BUILD: " or "RENDER: ". The prefix lets the tables
// below check the stage of a failure as well as its message. Only for a single file, which is
// named t.html in messages.
std::string run(std::string_view text, const json& data = json::object()) {
  auto set = build({{"t.html", std::string(text)}});
  if (!set) return "BUILD: " + set.error().message();
  auto out = set->render("t", data);
  if (!out) return "RENDER: " + out.error().message();
  return *out;
}

// In the table of actions want is the whole output; in the two tables of failures it is a part of
// the message that must be found.
struct Case {
  std::string text;
  std::string want;
};

TEST(Template, ActionsAndBuiltins) {
  // Missing keys, even below another missing key, render as nothing. The keys of M are written y
  // before x on purpose: nlohmann's json keeps object keys sorted, so a range gives "x:1 y:2 ".
  json data = {{"Name", "Ada"},
               {"N", 3},
               {"F", 1.5},
               {"L", {"a", "b", "c"}},
               {"M", {{"y", 2}, {"x", 1}}},
               {"E", json::array()},
               {"U", {{"Login", "ada"}, {"Prefs", {{"card_x", false}}}}},
               {"T", true}};
  // Two variable cases differ by one sign. With $x = 9 inside an if, the outer variable changes,
  // so 3, 7 and 9 print as "379"; with $x := . inside a range, a new variable is declared and the
  // outer one still prints 1. For print, a blank goes only between two neighbours that are both
  // not strings: 1 2 "a" 3 true becomes "1 2a3 true".
  std::vector<Case> cases = {
      {"{{.Name}}", "Ada"},
      {"{{.U.Login}} {{.U.Missing}}|{{.Missing.Deeper}}", "ada |"},
      {"{{if .T}}y{{else}}n{{end}}", "y"},
      {"{{if .E}}y{{else if .N}}n{{.N}}{{else}}z{{end}}", "n3"},
      {"{{if not .T}}a{{else if eq .N 4}}b{{else}}c{{end}}", "c"},
      {"{{range .L}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $e := .L}}{{$i}}={{$e}};{{end}}", "0=a;1=b;2=c;"},
      {"{{range $k, $v := .M}}{{$k}}:{{$v}} {{end}}", "x:1 y:2 "},
      {"{{range $e := .L}}{{$e}}{{end}}", "abc"},
      {"{{range .E}}x{{else}}none{{end}}|{{range .Missing}}x{{else}}nil{{end}}", "none|nil"},
      {"{{range .L}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . "
       "\"c\"}}{{break}}{{end}}{{.}}{{end}}",
       "a"},
      {"{{with .U}}{{.Login}}{{end}}{{with .E}}no{{else with .Name}}{{.}}{{else}}z{{end}}",
       "adaAda"},
      {"{{$x := .N}}{{$x}}{{$x = 7}}{{$x}}{{if .T}}{{$x = 9}}{{end}}{{$x}}", "379"},
      {"{{$x := 1}}{{range .L}}{{$x := .}}{{end}}{{$x}}", "1"},
      {"{{range .L}}{{$y := .}}{{$y}}{{end}}", "abc"},
      {"{{.Name | upper}} {{upper .Name | printf_free}}", ""},  // replaced below
      {"{{join .L \", \"}} {{.L | len}} {{len .Name}} {{len .M}}", "a, b, c 3 3 2"},
      {"{{index .L 1}}{{index .M \"x\"}}{{index .U \"Prefs\" \"card_x\"}}{{index .M \"q\"}}",
       "b1false"},
      {"{{eq 1 1.0}} {{eq \"a\" \"b\" \"a\"}} {{eq 1 \"1\"}} {{ne .L .L}} {{eq .Missing nil}}",
       "true true false false true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge -1 0}} {{lt 1.5 2}}",
       "true true true false true"},
      {"{{and 1 0 .Boom}} {{or 0 \"\" \"x\"}} {{and 1 2}} {{or 0 .E}}", "0 x 2 []"},
      {"{{print 1 2 \"a\" 3 .T}} {{print}}|{{print .Name}}", "1 2a3 true |Ada"},
      {"{{1.5}} {{-3}} {{0x1f}} {{1e3}} {{.F}} {{true}} {{nil}}|{{\"q\\\"\\u00e9\"}} {{`r\\n`}}",
       "1.5 -3 31 1000 1.5 true |q&#34;\xC3\xA9 r\\n"},
      {"{{(index .L 0) | upper}} {{(dict \"k\" .N).k}}", "A 3"},
      {"a  {{- /* gone */ -}}  b {{- 1}} {{2 -}} \n c", "ab1 2c"},
      {"x{{/* multi\nline */}}y", "xy"},
      {"{{.L}} {{.M}}", "[&#34;a&#34;,&#34;b&#34;,&#34;c&#34;] {&#34;x&#34;:1,&#34;y&#34;:2}"},
  };
  // Tied to the position in the list: a case added or removed before it moves the index. The text
  // it replaces calls a function that is not defined, so if it stayed in place, that case would
  // fail to build.
  cases[15] = {"{{.Name | upper}} {{upper .Name}}", "ADA ADA"};
  for (const auto& c : cases) EXPECT_EQ(run(c.text, data), c.want) << c.text;
}

// Reading a key of a missing value gives nothing, but reading a key of a text is an error; the
// same split holds between an unknown map key and a list index past the end. These mistakes depend
// on the data, so they can only show during rendering.
TEST(Template, RuntimeFailuresNameTemplateAndLine) {
  json data = {{"S", "text"}, {"L", {1}}};
  std::vector<Case> cases = {
      {"a\n{{.S.Key}}", "t.html:2: template \"t\": can't read key Key of a text"},
      {"\n\n{{index .L 5}}", "t.html:3: template \"t\": index out of range: 5"},
      {"{{lt 1 \"a\"}}",
       "t.html:1: template \"t\": incompatible types for comparison: number and text"},
      {"{{range .S}}{{end}}", "can't range over a text"},
      {"{{len 3}}", "len of a number"},
      {"x\n{{boom}}", "t.html:2: template \"t\": calling boom: it broke"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.text, data);
    // The prefix proves that the template was built and failed on its data; the message alone
    // could come from either stage.
    EXPECT_NE(got.find("RENDER: "), std::string::npos) << c.text << " -> " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
  // A failure inside a called template names that template and its file.
  auto set = build(
      {{"a.html", "{{define \"x\"}}\n\n{{.S.K}}{{end}}"}, {"b.html", "{{template \"x\" .}}"}});
  ASSERT_TRUE(set) << set.error().message();
  auto out = set->render("t", data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "a.html:3: template \"x\": can't read key K of a text");
}

// The same value is written differently depending on where it lands, so each case pairs a place
// with a value that would break out of it. Cases compare the complete output, which also shows
// that the template's own markup passes through unchanged.
TEST(Template, EscapesEveryContext) {
  // x is JSON and not a string because scripts write numbers and objects as such, without turning
  // them into text first.
  struct Esc {
    std::string text;
    json x;
    std::string want;
  };
  // At the start of a URL the scheme is checked and a bad one gives "#"; further in, characters
  // are percent-encoded, including / and ? inside a query. With y empty, {{.y}}{{.x}} gives
  // "%3Aalert(1)": the second action is not at the start, so its colon is encoded and two values
  // cannot form a scheme together. In scripts a value becomes JSON with a blank on both sides,
  // which keeps it apart from its neighbours. A style value that does not fit is replaced by the
  // word unsafe.
  std::vector<Esc> cases = {
      // HTML text and attributes.
      {"<p>{{.x}}</p>", "<script>alert('x')</script>",
       "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
      {"<p>{{.x}}</p>", "a & b \"c\"", "<p>a &amp; b &#34;c&#34;</p>"},
      {"<p title=\"{{.x}}\">", "\" onmouseover=\"alert(1)",
       "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<p title='{{.x}}'>", "' onmouseover='alert(1)",
       "<p title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<input value=\"{{.x}}\" >", "\"><script>", "<input value=\"&#34;&gt;&lt;script&gt;\" >"},
      {"<p>{{.x}}</p>", std::string("bad\xff\xfeutf8\0", 10),
       "<p>bad\xEF\xBF\xBD\xEF\xBF\xBDutf8\xEF\xBF\xBD</p>"},
      // URLs.
      {"<a href=\"{{.x}}\">", "javascript:alert(1)", "<a href=\"#\">"},
      {"<a href=\"{{.x}}\">", " JaVaScRiPt:alert(1)", "<a href=\"#\">"},
      {"<a href=\"{{.x}}\">", "java\tscript:alert(1)", "<a href=\"#\">"},
      {"<a href=\"{{.x}}\">", "data:text/html,<script>", "<a href=\"#\">"},
      {"<a href=\"{{.x}}\">", "vbscript:x", "<a href=\"#\">"},
      {"<img src=\"{{.x}}\">", "javascript:alert(1)", "<img src=\"#\">"},
      {"<form action=\"{{.x}}\">", "javascript:alert(1)", "<form action=\"#\">"},
      {"<form data-url=\"{{.x}}\">", "javascript:alert(1)", "<form data-url=\"#\">"},
      {"<a href=\"{{.x}}\">", "https://example.com/a b?q=1&r=\"2\"",
       "<a href=\"https://example.com/a%20b?q=1&amp;r=%222%22\">"},
      {"<a href=\"{{.x}}\">", "mailto:a@example.com", "<a href=\"mailto:a@example.com\">"},
      {"<a href=\"{{.x}}\">", "/sites/x.example?a=1#f", "<a href=\"/sites/x.example?a=1#f\">"},
      {"<a href=\"{{.x}}\">", "../rel/path", "<a href=\"../rel/path\">"},
      {"<a href=\"/hosts/{{.x}}\">", "a b\"<>", "<a href=\"/hosts/a%20b%22%3C%3E\">"},
      {"<a href=\"/login?next={{.x}}\">", "/a?b=1&c=2#x",
       "<a href=\"/login?next=%2Fa%3Fb%3D1%26c%3D2%23x\">"},
      {"<a href=\"/h#user={{.x}}\">", "a&b", "<a href=\"/h#user=a%26b\">"},
      {"<a href=\"{{.x}}{{.x}}\">", "javascript", "<a href=\"javascriptjavascript\">"},
      {"<a href=\"{{.y}}{{.x}}\">", ":alert(1)", "<a href=\"%3Aalert(1)\">"},
      {"<a href='{{.x}}' title=\"{{.x}}\">", "javascript:1", "<a href='#' title=\"javascript:1\">"},
      {"<A HREF = \"{{.x}}\">", "\x01javascript:alert(1)", "<A HREF = \"#\">"},
      {"<svg><a xlink:href=\"{{.x}}\"></a></svg>", "javascript:1",
       "<svg><a xlink:href=\"#\"></a></svg>"},
      {"<a data-peek=\"{{.x}}\">", "javascript:1", "<a data-peek=\"javascript:1\">"},
      // Scripts.
      {"<script>var a = {{.x}};</script>", "</script><script>alert(1)</script>",
       "<script>var a =  "
       "\"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscript\\u003e\" "
       ";</script>"},
      {"<script>var a = {{.x}};</script>", json{{"k", "'\"`${x}"}, {"n", 1}},
       "<script>var a =  {\"k\":\"\\u0027\\u0022\\u0060\\u0024{x}\",\"n\":1} ;</script>"},
      {"<script>var a = \"{{.x}}\";</script>", "\"+alert(1)+\"</script>",
       "<script>var a = "
       "\"\\u0022\\u002balert(1)\\u002b\\u0022\\u003c\\u002fscript\\u003e\";</script>"},
      {"<script>var a = '{{.x}}';</script>", "'\\\n",
       "<script>var a = '\\u0027\\u005c\\u000a';</script>"},
      {"<script>var r = /a/; var b = {{.x}} / 2;</script>", 4,
       "<script>var r = /a/; var b =  4  / 2;</script>"},
      {"<script type=\"application/json\">{{.x}}</script>", json{{"a", "</script>"}},
       "<script type=\"application/json\"> {\"a\":\"\\u003c\\u002fscript\\u003e\"} </script>"},
      {"<SCRIPT>var a = 1;</SCRIPT ><p>{{.x}}", "<", "<SCRIPT>var a = 1;</SCRIPT ><p>&lt;"},
      {"<script>if (a <b) { c = {{.x}}; }</script>", 1, "<script>if (a <b) { c =  1 ; }</script>"},
      // Styles.
      {"<style>p { color: {{.x}}; }</style>", "red", "<style>p { color: red; }</style>"},
      {"<style>p { color: {{.x}}; }</style>", "red; background: url(javascript:x)",
       "<style>p { color: unsafe; }</style>"},
      {"<style>p { font-family: \"{{.x}}\"; }</style>", "a\"</style>",
       "<style>p { font-family: \"a\\22 \\3c \\2f style\\3e \"; }</style>"},
      // Raw text elements escape like text, safe HTML included.
      {"<title>{{.x}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{bold .x}}</textarea>", "a", "<textarea>&lt;b&gt;a&lt;/b&gt;</textarea>"},
      // Safe HTML goes in raw only in HTML text.
      {"<p>{{bold .x}}</p>", "a<i>", "<p><b>a<i></b></p>"},
      {"<p title=\"{{bold .x}}\">", "a", "<p title=\"&lt;b&gt;a&lt;/b&gt;\">"},
      {"<script>var h = {{bold .x}};</script>", "a",
       "<script>var h =  \"\\u003cb\\u003ea\\u003c\\u002fb\\u003e\" ;</script>"},
      // Context survives branches and loops; an action after a closed script is text again.
      {"<a {{if .x}}class=\"on\"{{end}} href=\"/\">{{.x}}</a>", "<",
       "<a class=\"on\" href=\"/\">&lt;</a>"},
      {"<input {{if .x}}checked{{end}} value=\"{{.x}}\">", "\"", "<input checked value=\"&#34;\">"},
      {"<main{{if .x}} class=\"wall\"{{end}}>{{.x}}</main>", "<",
       "<main class=\"wall\">&lt;</main>"},
      {"<input checked{{if .x}} disabled{{end}}>", "1", "<input checked disabled>"},
      {"<script>1</script>{{.x}}", "<b>", "<script>1</script>&lt;b&gt;"},
      {"<a href=\"/x{{if .x}}?a=1{{end}}&b={{.x}}\">", "&", "<a href=\"/x?a=1&b=%26\">"},
      {"<!-- c --><p>{{.x}}</p>", "<", "<!-- c --><p>&lt;</p>"},
  };
  for (const auto& c : cases) {
    // y is empty for every case; it serves the URL made of two actions, where an empty first value
    // must not let the second count as the start.
    json data = {{"x", c.x}, {"y", ""}};
    // The replace handler is for the case with the bytes \xff and \xfe: by default dump throws on
    // invalid UTF-8, which would hide the real mismatch behind an exception. That input is given a
    // length of 10 to keep its closing zero byte.
    EXPECT_EQ(run(c.text, data), c.want)
        << c.text << " with " << c.x.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Syntax errors and actions in places without a known escaping are both found while building. No
// data is passed, because rendering is never reached.
TEST(Template, ParseErrorsNameFileAndLine) {
  // The branch cases show why a context must be the same on every path. In <a {{if
  // .X}}on{{end}}click="{{.X}}"> the attribute would be click or onclick depending on the data, so
  // no single escaping fits its value. Likewise {{if .X}}<a href="{{end}} leaves one path inside
  // an attribute and the other in text. A loop body has to end in the context it began in, since
  // it may run again.
  std::vector<Case> cases = {
      {"a\n{{.X", "t.html:2: unclosed action"},
      {"{{/* open", "t.html:1: unclosed comment"},
      {"\n{{nope .X}}", "t.html:2: function \"nope\" not defined"},
      {"{{if .X}}", "t.html:1: unexpected end of file: missing {{end}}"},
      {"{{end}}", "t.html:1: unexpected {{end}}"},
      {"{{else}}", "t.html:1: unexpected {{else}}"},
      {"{{$y}}", "t.html:1: undefined variable $y"},
      {"{{if 1}}{{$v := 1}}{{end}}{{$v}}", "undefined variable $v"},
      {"{{if 1}}{{define \"x\"}}{{end}}{{end}}", "{{define}} inside another action"},
      {"{{define \"x\"}}{{end}}{{define \"x\"}}{{end}}", "template \"x\" defined twice"},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{upper}}", "wrong number of arguments for upper: 0"},
      {"{{.X | .Y}}", "non-function in pipeline stage"},
      {"{{.X 1}}", "can't give arguments to a non-function"},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{(upper .X}}", "unclosed left paren"},
      {"{{template \"none\"}}", "t.html:1: no template \"none\""},
      // Contexts that cannot be escaped.
      {"\n\n<button onclick=\"go({{.X}})\">", "t.html:3: action in an event handler attribute"},
      {"<p style=\"color: {{.X}}\">", "t.html:1: action in a style attribute"},
      {"<p title={{.X}}>", "action in an unquoted attribute value"},
      {"<p title=a{{.X}}>", "action in an unquoted attribute value"},
      {"<{{.X}}>", "action in a tag name"},
      {"<p {{.X}}>", "action in a tag where an attribute name belongs"},
      {"<p da{{.X}}=\"1\">", "action in a tag where an attribute name belongs"},
      {"<!-- {{.X}} -->", "action in an HTML comment or declaration"},
      {"<iframe srcdoc=\"{{.X}}\">", "action in a srcdoc or srcset attribute"},
      {"<img srcset=\"{{.X}}\">", "action in a srcdoc or srcset attribute"},
      {"<script type=\"{{.X}}\"></script>", "action in the type of a script"},
      {"<script type=\"text/template\">{{.X}}</script>", "script of a type other than"},
      {"<script>// {{.X}}\n</script>", "action in a JavaScript comment"},
      {"<script>/* {{.X}} */</script>", "action in a JavaScript comment"},
      {"<script>var r = /{{.X}}/;</script>", "action in a JavaScript regular expression"},
      {"<script>var t = `{{.X}}`;</script>", "action in a JavaScript template literal"},
      {"<script>var t = `${a}`; var b = {{.X}};</script>", "cannot be followed"},
      {"<style>/* {{.X}} */</style>", "action in a CSS comment"},
      {"<script></scr{{.X}}ipt>", "action in a closing tag"},
      {"{{if .X}}<a href=\"{{end}}\">", "branches end in different contexts"},
      {"<a {{if .X}}href{{end}}=\"{{.X}}\">", "a tag or attribute name runs on after an action"},
      {"<a {{if .X}}on{{end}}click=\"{{.X}}\">",
       "t.html:1: a tag or attribute name runs on after an action"},
      {"<scr{{if .X}}ipt{{end}}>{{.X}}</script>",
       "a tag or attribute name runs on after an action"},
      {"<input {{if .X}}checked{{end}}=\"1\">", "a tag or attribute name runs on after an action"},
      {"{{range .X}}<p title=\"{{end}}", "{{range}} body ends in another context"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.text);
    // Without this check a template that built and then failed while rendering could pass on its
    // message alone.
    EXPECT_NE(got.find("BUILD: "), std::string::npos) << c.text << " -> " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
}

// Within one file a second define of the same name is an error, but a later file may replace it.
// That rule lets a layout carry default blocks which pages then override.
TEST(Template, DefineAndBlockOverridesAcrossFiles) {
  const std::string layout =
      "<html><title>{{block \"title\" .}}Default{{end}}</title>"
      "<body>{{block \"content\" .}}nothing{{end}}</body></html>";
  const std::string partial = "{{define \"row\"}}<li><a href=\"{{.U}}\">{{.N}}</a></li>{{end}}";
  const std::string page =
      "{{define \"content\"}}<ul>{{range .Rows}}{{template \"row\" .}}{{end}}</ul>{{end}}";
  json data = {{"Rows", {{{"U", "javascript:x"}, {"N", "<a>"}}, {{"U", "/ok"}, {"N", "b"}}}}};

  // The builder is kept after each build: it is built again below and copied to start new
  // variants, so building must not use up what was parsed.
  Builder base("layout", test_funcs());
  ASSERT_TRUE(base.parse("layout.html", layout));
  ASSERT_TRUE(base.parse("_row.html", partial));
  // The layout's defaults stand without a page.
  auto bare = base.build();
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*bare->render("layout", data),
            "<html><title>Default</title><body>nothing</body></html>");

  // Works on a copy, so the page's content block is added without touching base; this is what lets
  // one parsed layout serve many pages.
  Builder with_page = base;
  ASSERT_TRUE(with_page.parse("page.html", page));
  auto set = with_page.build();
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set->render("layout", data),
            "<html><title>Default</title><body><ul><li><a href=\"#\">&lt;a&gt;</a></li>"
            "<li><a href=\"/ok\">b</a></li></ul></body></html>");
  // A partial can also be rendered alone by its own name, with a single row as its data.
  EXPECT_EQ(*set->render("row", data["Rows"][1]), "<li><a href=\"/ok\">b</a></li>");
  // The copy kept the base untouched.
  EXPECT_EQ(*base.build()->render("layout", data),
            "<html><title>Default</title><body>nothing</body></html>");

  // A later file replaces a partial; the title block is called in raw text and escapes so.
  Builder over = with_page;
  // Row came from _row.html and title from the layout, so this one file replaces definitions of
  // two earlier files.
  ASSERT_TRUE(over.parse(
      "over.html", "{{define \"row\"}}<li>{{.N}}</li>{{end}}{{define \"title\"}}{{.T}}{{end}}"));
  auto set2 = over.build();
  ASSERT_TRUE(set2) << set2.error().message();
  json d2 = data;
  // The title element ends only at its closing tag, so the value tries to supply one and must come
  // out with its angle brackets escaped.
  d2["T"] = "</title><script>";
  EXPECT_EQ(*set2->render("layout", d2),
            "<html><title>&lt;/title&gt;&lt;script&gt;</title><body><ul><li>&lt;a&gt;</li>"
            "<li>b</li></ul></body></html>");

  // One template called from two contexts is escaped for each.
  auto two = build(
      {{"t.html",
        "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}</a>"
        "<script>var v = {{template \"v\" .}};</script>"}});
  // The template v is called from a URL, from text and from a script. One escaped version of it
  // could not serve all three, so the expected output shows the same value as "#", as HTML text
  // and as a JSON string.
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two->render("t", "javascript:<x>"),
            "<a href=\"#\">javascript:&lt;x&gt;</a><script>var v =  \"javascript:\\u003cx\\u003e\" "
            ";</script>");

  // A template written for a script is checked where it is called, and cannot run alone.
  auto js = build({{"t.html",
                    "{{define \"cmp\"}}if (a <b) { x = {{.}}; }{{end}}"
                    "<script>{{template \"cmp\" .}}</script>"}});
  // Inside a script, a <b is a comparison, while in HTML text <b opens a tag and leaves the action
  // among attribute names. The context is therefore taken from the caller.
  ASSERT_TRUE(js) << js.error().message();
  EXPECT_EQ(*js->render("t", "<"), "<script>if (a <b) { x =  \"\\u003c\" ; }</script>");
  // Called from the script, cmp is accepted, but it is not offered as a template to render alone.
  EXPECT_FALSE(js->has("cmp"));
  // With no caller to supply the script context, the same definition is checked as HTML and the
  // build fails.
  EXPECT_FALSE(build({{"t.html", "{{define \"cmp\"}}if (a <b) { x = {{.}}; }{{end}}"}}));

  // A top-level text that is only blanks does not replace the set's template.
  Builder blank = base;
  // The blanks around the define would otherwise count as a new top-level template and wipe out
  // the layout. Page files usually look like this, with line breaks around their definitions.
  ASSERT_TRUE(blank.parse("p.html", "\n  {{define \"content\"}}x{{end}}\n"));
  EXPECT_EQ(*blank.build()->render("layout", data),
            "<html><title>Default</title><body>x</body></html>");
}

// The shapes a console layout and its pages are written in build and escape as expected.
TEST(Template, ShellShapesBuild) {
  FuncMap f = test_funcs();
  f["asset"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                      return Value(json("/static/" + a[0].json().get<std::string>() + "?v=abc"));
                    },
                    1, 1};
  // Hands its argument back unchanged, so translated texts are still escaped where they are
  // written.
  f["T"] = Func{[](std::span<const Value> a) -> base::Result<Value> { return a[0]; }, 1, 1};
  // Returns the JSON as a string, so an attribute escapes it like any text: the quotes in
  // data-prefs become &#34;. A bare {{.Data}} in the JSON script needs no such call.
  f["json"] = Func{[](std::span<const Value> a) -> base::Result<Value> {
                     return Value(json(a[0].json().dump()));
                   },
                   1, 1};
  // Inside the loops, $ reaches the page's data. The {{- markers remove the line breaks before an
  // action, so changing them shifts the blanks that the exact fragments below depend on.
  const std::string layout = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{{.Title}} — Kestrane</title>
<link rel="stylesheet" href="{{asset "style.css"}}"><script src="{{asset "theme.js"}}"></script>
{{- if .Refresh}}<noscript><meta http-equiv="refresh" content="{{.Refresh}}"></noscript>{{end}}
</head>
<body class="nav-{{.Nav}}" data-prefs="{{json .User.Prefs}}"{{if .Refresh}} data-refresh="{{.Refresh}}"{{end}}>
{{- if .User.Login}}
<header><nav>
{{- range $item := .Menu}}<a href="{{$item.Href}}"{{if eq $.Nav $item.Key}} class="on"{{end}} title="{{T $item.Tip}}">{{T $item.Text}}</a>{{end}}
<a href="/account" data-peek="/account?modal=1">{{.User.Login}}</a>
<form method="post" action="/logout"><input type="hidden" name="csrf" value="{{.CSRF}}"><button>{{T "Sign out"}}</button></form>
</nav></header>
{{- end}}
<main{{if eq .Nav "wall"}} class="wallpage"{{end}}>
{{- with .Flash}}<p class="flash">{{.}}</p>{{end}}
{{- block "content" .}}{{end}}</main>
{{- if .Public}}<script defer src="{{asset "status.js"}}"></script>
{{- else}}{{range .Scripts}}<script defer src="{{asset .}}"></script>{{end}}{{end}}
</body></html>)";
  // Here two loops are nested: dot is the current choice and $s the current site, so eq . $s.every
  // marks the selected option. The list of choices belongs to the page, not the site, and is
  // reached through $.
  const std::string page = R"({{define "content"}}
<table><tbody data-live-region="tree" data-live-every="2000">
{{- range $i, $s := .Data.sites}}
<tr class="site{{if $s.child}} child{{end}}" data-name="{{$s.name}}" data-status="{{$s.status}}">
<td><a href="/sites/{{$s.name}}">{{$s.name}}</a> <a href="{{$s.url}}" target="_blank">↗</a></td>
<td><select name="every">{{range $.Data.choices}}<option value="{{.}}"{{if eq . $s.every}} selected{{end}}>{{.}}s</option>{{end}}</select></td>
<td>{{if gt (len $s.problems) 0}}{{index $s.problems 0}}{{else}}–{{end}}</td></tr>
{{- end}}</tbody></table>
<script type="application/json" id="page-data">{{.Data}}</script>
{{end}})";
  Builder b("layout", f);
  ASSERT_TRUE(b.parse("layout.html", layout));
  auto pr = b.parse("index.html", page);
  ASSERT_TRUE(pr) << pr.error().message();
  auto set = b.build();
  ASSERT_TRUE(set) << set.error().message();
  // Some keys are absent on purpose. Without Public the else branch writes the scripts, and
  // without child the first site gets no extra class. The second site has a javascript: address
  // and an interval of 30, so its link must become "#" and its first option the selected one.
  json data = {
      {"Title", "Overview"},
      {"Nav", "overview"},
      {"Refresh", 0},
      {"CSRF", "tok\"en"},
      {"User", {{"Login", "ada"}, {"Prefs", {{"card_up", true}}}}},
      {"Menu",
       {{{"Href", "/"}, {"Key", "overview"}, {"Tip", "Home"}, {"Text", "Overview"}},
        {{"Href", "/wall"}, {"Key", "wall"}, {"Tip", "Only what is wrong"}, {"Text", "Wall"}}}},
      {"Scripts", {"core.js", "app.js"}},
      {"Data",
       {{"choices", {30, 60}},
        {"sites",
         {{{"name", "a.example"},
           {"status", "ok"},
           {"url", "https://a.example/"},
           {"every", 60},
           {"problems", json::array()}},
          {{"name", "b.example"},
           {"status", "down"},
           {"url", "javascript:evil()"},
           {"every", 30},
           {"child", true},
           {"problems", {"cert-bad"}}}}}}}};
  auto out = set->render("layout", data);
  ASSERT_TRUE(out) << out.error().message();
  // Checks fragments instead of the whole page, so plain markup may change without breaking the
  // test. The JSON fragment can rely on choices coming before sites because object keys are
  // sorted.
  for (std::string_view want : {
           "<link rel=\"stylesheet\" href=\"/static/style.css?v=abc\">",
           "<body class=\"nav-overview\" data-prefs=\"{&#34;card_up&#34;:true}\">",
           "<a href=\"/\" class=\"on\" title=\"Home\">Overview</a><a href=\"/wall\" title=",
           "value=\"tok&#34;en\"",
           "<main>",
           "<tr class=\"site child\" data-name=\"b.example\" data-status=\"down\">",
           "<a href=\"#\" target=\"_blank\">",
           "<option value=\"30\" selected>30s</option><option value=\"60\">60s</option>",
           "<td>cert-bad</td>",
           "<td>–</td>",
           "<script type=\"application/json\" id=\"page-data\"> {\"choices\":[30,60],",
           "<script defer src=\"/static/core.js?v=abc\"></script><script defer "
           "src=\"/static/app.js?v=abc\"></script>",
       }) {
    EXPECT_NE(out->find(want), std::string::npos) << want << "\n" << *out;
  }
  // Refresh is 0, which counts as false, so the whole block around the refresh tag has to be
  // absent.
  EXPECT_EQ(out->find("noscript"), std::string::npos);
}

// Each limit must answer with an error and not with an exhausted stack. The sizes are far beyond
// normal use, so the exact limits can change without touching the test.
TEST(Template, LimitsHoldAgainstDeepInput) {
  // Recursion without end fails the render, not the stack.
  auto rec =
      build({{"t.html", "{{define \"r\"}}<i>{{template \"r\" .}}</i>{{end}}{{template \"r\" .}}"}});
  // A template that calls itself is legal to build; whether the calls ever end depends on the
  // data, so the depth can only be counted while rendering.
  ASSERT_TRUE(rec) << rec.error().message();
  auto out = rec->render("t", json::object());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("template calls nested too deep"), std::string::npos);

  // Bounded recursion works.
  auto tree = build({{"t.html",
                      "{{define \"n\"}}({{.v}}{{range .kids}}{{template \"n\" .}}{{end}}){{end}}"
                      "{{template \"n\" .}}"}});
  ASSERT_TRUE(tree) << tree.error().message();
  // Node 3 has no kids key at all and node 2 an empty list; both end the recursion, since a range
  // over nothing writes nothing. The walk gives "(1(2)(3))".
  json t = {{"v", 1}, {"kids", {{{"v", 2}, {"kids", json::array()}}, {{"v", 3}}}}};
  EXPECT_EQ(*tree->render("t", t), "(1(2)(3))");

  // Nesting of actions and parentheses is refused past the limit.
  std::string deep;
  // None of these blocks is closed, so the depth limit has to answer before the parser reaches the
  // end and reports a missing {{end}}.
  for (int i = 0; i < 5000; ++i) deep += "{{if 1}}";
  EXPECT_NE(run(deep).find("nested too deep"), std::string::npos);
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  EXPECT_NE(run(parens).find("nested too deep"), std::string::npos);
  std::string chain = "{{if 0}}";
  // The chain looks flat in the text, yet every else if counts as one more level of nesting and
  // falls under the same limit.
  for (int i = 0; i < 5000; ++i) chain += "{{else if 0}}";
  chain += "{{end}}";
  EXPECT_NE(run(chain).find("nested too deep"), std::string::npos);

  // Data nested deeper than JSON output allows fails in scripts and in text.
  json d = json::array();
  // Every step wraps the previous value in a new array. Moving it avoids copying the whole nest
  // each time, which would make the loop quadratic and the copies themselves deep.
  for (int i = 0; i < 100000; ++i) d = json::array({std::move(d)});
  json data = {{"d", std::move(d)}};
  EXPECT_NE(run("<script>{{.d}}</script>", data).find("value nested too deep"), std::string::npos);
  // Comparing does not fail here but answers false, even for a value with itself. The short list
  // .L, by contrast, equals itself in the table of built-ins above.
  EXPECT_NE(run("{{eq .d .d}}", data).find("false"), std::string::npos);
  EXPECT_NE(run("{{.d}}", data).find("RENDER"), std::string::npos);
  EXPECT_NE(run("{{print .d}}", data).find("value nested too deep"), std::string::npos);
}

// Stands in for a connection that goes away: it accepts the bytes and then reports an error, so
// got shows how much was handed over before the render stopped.
class FailingSink : public Sink {
 public:
  base::Result<void> write(std::string_view bytes) override {
    got += bytes;
    return base::fail("connection closed");
  }
  std::string got;
};

// Streaming and rendering into a string differ on failure: a sink keeps what it was given before
// the error, while render returns only the error.
TEST(Template, OutputStopsAtFirstFailure) {
  auto set = build({{"t.html", "head {{.a}}\n{{.s.k}} tail"}});
  ASSERT_TRUE(set);
  std::string out;
  StringSink sink(out);
  auto r = set->execute(sink, "t", json{{"a", 1}, {"s", "x"}});
  ASSERT_FALSE(r);
  // The text before the failing action has arrived, up to and including the line break; " tail"
  // after it has not.
  EXPECT_EQ(out, "head 1\n");
  EXPECT_EQ(r.error().message(), "t.html:2: template \"t\": can't read key k of a text");
  // render gives all or nothing.
  EXPECT_FALSE(set->render("t", json{{"s", "x"}}));
  EXPECT_FALSE(set->render("nope", json{}));
  // A sink that fails stops the render with its error.
  std::string big(20000, 'x');
  auto set2 = build({{"t.html", "{{range .}}{{.}}{{end}}"}});
  FailingSink fs;
  auto r2 = set2->execute(fs, "t", json::array({big, big, big}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "connection closed");
  EXPECT_LT(fs.got.size(), 3 * big.size());
}

// Markup the caller drew itself goes in as it is where HTML text is written, escaped anywhere
// else; a piece that was not handed over fails the render.
TEST(Template, PiecesGoInAsTheCallerDrewThem) {
  // The argument of piece is an index into the list given to execute, either a constant or a value
  // from the data. Piece 1 is used twice so that one run shows it escaped in the title and raw in
  // the paragraph.
  auto set = build({{"t.html", "<p>{{piece 0}}</p><p title=\"{{piece 1}}\">{{piece .n}}</p>"},
                    {"u.html", "{{define \"u\"}}{{piece .n}}{{end}}"}});
  ASSERT_TRUE(set) << set.error().message();
  const std::vector<std::string> pieces = {"<b>x</b>", "<i>\"</i>"};
  std::string out;
  StringSink sink(out);
  // The pieces travel beside the data and not in it, so a string in the data can never become
  // markup by itself.
  ASSERT_TRUE(set->execute(sink, "t", json{{"n", 1}}, pieces));
  EXPECT_EQ(out, "<p><b>x</b></p><p title=\"&lt;i&gt;&#34;&lt;/i&gt;\"><i>\"</i></p>");
  // With two pieces, 2 is the first index past the end. The others show that an index has to be a
  // whole number from 0 up: a string that looks like one, null and a fraction are refused and not
  // converted.
  for (const json& n : {json(2), json(-1), json("0"), json(nullptr), json(0.5)}) {
    std::string cut;
    StringSink to(cut);
    EXPECT_FALSE(set->execute(to, "u", json{{"n", n}}, pieces)) << n;
  }
  // The index 0 is fine in itself, but render passes no list, so even the first piece is missing.
  EXPECT_FALSE(set->render("u", json{{"n", 0}})) << "no pieces handed over";
}

// A prepared page filled with a value is the page rendered whole with it, in every context
// the value can land in, through branches, calls and variables, and across the flush size.
TEST(Template, PreparedPageFillsAsTheWholeRender) {
  // Plain letters and digits, so the marks come through the escaping unchanged wherever they land.
  // Neither may occur in the page's own text.
  const std::string mark = "holeA1", other = "holeB2";
  const std::vector<std::string> marks = {mark, other};
  // Long enough, used three times in one page, to push the output past the flush size, with holes
  // both before and after that point.
  const std::string big(9000, 'z');
  const std::vector<std::string> texts = {
      "<p>{{.x}}</p><p title=\"{{.x}}\">{{.y}}</p>",
      "<a href=\"{{.x}}\">a</a><a href=\"/h/{{.x}}?n={{.x}}#{{.y}}\">b</a><form action=\"{{.x}}\">",
      "<script>var a = {{.x}}; var b = \"{{.y}}\"; var c = '{{.x}}';</script>",
      "<style>p { color: {{.x}}; font-family: \"{{.y}}\"; }</style><title>{{.x}}</title>",
      "{{if .x}}<b>{{.x}}</b>{{else}}none{{end}}{{with .y}}<i title=\"{{.}}\">{{.}}</i>{{end}}",
      "{{$v := .x}}{{define \"sub\"}}<em>{{.}}</em>{{end}}{{template \"sub\" $v}}"
      "{{if and .x (not .z)}}<u>{{or .y .x}}</u>{{end}}",
      "<p>" + big + "</p>{{.x}}<p>" + big + "</p><a href=\"{{.y}}\">{{.big}}</a>",
  };
  // All values are non-empty because some of the texts test x or y in an if or with, and such a
  // hole cannot be filled with an empty value. The last string has an explicit length to keep its
  // zero byte.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"<script>alert('x')</script>", "\" onmouseover=\"alert(1)"},
      {"javascript:alert(1)", "/a?b=1&c=2#x"},
      {"red; background: url(x)", "a\"</style>"},
      {std::string("bad\xff utf8\0", 10), "plain"},
  };
  for (const std::string& text : texts) {
    auto set = build({{"t.html", text}});
    ASSERT_TRUE(set) << set.error().message();
    // The data holds the marks where the values will go later. z and big are not marked, so they
    // are fixed in the prepared page and must match the data of the full render below.
    auto page =
        set->prepare("t", json{{"x", mark}, {"y", other}, {"z", false}, {"big", big}}, marks);
    ASSERT_TRUE(page) << text << ": " << page.error().message();
    for (const auto& [x, y] : values) {
      // The ordinary render is the reference: whatever escaping it picks for a value, the filled
      // page must give byte for byte.
      const auto whole = set->render("t", json{{"x", x}, {"y", y}, {"z", false}, {"big", big}});
      ASSERT_TRUE(whole) << whole.error().message();
      std::string filled;
      // Values are matched to marks by position, so x comes first here because its mark is first
      // in marks.
      const std::vector<std::string_view> args = {x, y};
      ASSERT_TRUE(page->fill(args, filled));
      EXPECT_EQ(filled, *whole) << text << " with " << x;
    }
  }
}

// A hole's value used other than written or tested would make the page depend on more than
// the hole's place: preparing fails, and so does filling a tested hole with an empty value.
TEST(Template, PreparedPageRefusesWhatItCannotKeep) {
  const std::vector<std::string> marks = {"holeA1"};
  // In each of these the value goes through a function, a comparison or a lookup, so the result is
  // not the hole itself. Upper, for example, would turn the mark into "HOLEA1", and nothing in the
  // output would show where the value belongs.
  const std::vector<std::string> refused = {
      "{{upper .x}}",    "{{.x | upper}}", "{{if eq .x \"a\"}}a{{end}}",
      "{{len .x}}",      "{{print .x}}",   "{{bold .x}}",
      "{{index .m .x}}", "{{.x.k}}",
  };
  for (const std::string& text : refused) {
    auto set = build({{"t.html", text}});
    // The templates themselves are valid and must build; only preparing them with x as a hole is
    // refused.
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_FALSE(set->prepare("t", json{{"x", "holeA1"}, {"m", json::object()}}, marks)) << text;
  }
  // A mark already in the page's own bytes, a mark that is not plain, or one given twice.
  auto set = build({{"t.html", "holeA1 {{.x}}"}});
  ASSERT_TRUE(set);
  // The page writes holeA1 itself, so the fixed text could not be told from the hole.
  EXPECT_FALSE(set->prepare("t", json{{"x", "holeA1"}}, marks));
  // A blank would be changed by escaping, to %20 in a URL for instance; two equal marks could not
  // be told apart, and an empty one could not be found.
  const std::vector<std::string> bad_marks = {"a b"}, twice = {"m1", "m1"}, none = {""};
  EXPECT_FALSE(set->prepare("t", json{{"x", "a b"}}, bad_marks));
  EXPECT_FALSE(set->prepare("t", json{{"x", "m1"}}, twice));
  EXPECT_FALSE(set->prepare("t", json{}, none));

  auto tested = build({{"t.html", "{{if .x}}[{{.x}}]{{end}}{{if not .y}}-{{end}}"}});
  ASSERT_TRUE(tested);
  const std::vector<std::string> two = {"holeA1", "holeB2"};
  auto page = tested->prepare("t", json{{"x", "holeA1"}, {"y", "holeB2"}}, two);
  ASSERT_TRUE(page) << page.error().message();
  // x is both tested and written, while y only decides a branch. A tested hole is still accepted,
  // but writes reports that y puts no bytes of its own on the page.
  EXPECT_TRUE(page->writes(0));
  EXPECT_FALSE(page->writes(1));
  std::string out;
  const std::vector<std::string_view> full = {"a", "b"}, empty_x = {"", "b"}, short_list = {"a"};
  ASSERT_TRUE(page->fill(full, out));
  // The value "b" never shows: being non-empty, it keeps the branch chosen during preparation,
  // where {{if not .y}} wrote no dash.
  EXPECT_EQ(out, "[a]");
  // An empty x would have taken the other branch in a full render, so the prepared page no longer
  // fits and the fill must fail.
  EXPECT_FALSE(page->fill(empty_x, out));
  // Two marks were prepared, so a list with one value is refused.
  EXPECT_FALSE(page->fill(short_list, out));
}

// A built set is shared by all threads without a lock, so rendering must not keep state in it that
// another render could see.
TEST(Template, OneSetRendersConcurrently) {
  auto set = build(
      {{"t.html",
        "{{range $i, $r := .rows}}<tr data-n=\"{{$i}}\"><td><a href=\"/s/{{$r.d}}?q={{$r.d}}\">"
        "{{$r.d | upper}}</a></td></tr>{{end}}"}});
  ASSERT_TRUE(set) << set.error().message();
  json data = {{"rows", json::array()}};
  for (int i = 0; i < 200; ++i)
    data["rows"].push_back({{"d", "site" + std::to_string(i) + ".example"}});
  // Rendered before any thread starts, as the reference for every later result.
  std::string want = *set->render("t", data);
  std::atomic<int> bad{0};
  {
    // Declared in an inner block so that the threads are joined at its end, before bad is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each thread also renders its own copy with a different first row. Thread 3 must find
        // "/s/t3?q=t3" in its result; with one shared input, output mixed up between threads could
        // go unnoticed.
        json mine = data;
        mine["rows"][0]["d"] = "t" + std::to_string(t);
        for (int k = 0; k < 50; ++k) {
          if (*set->render("t", data) != want) ++bad;
          auto r = set->render("t", mine);
          if (!r ||
              r->find("/s/t" + std::to_string(t) + "?q=t" + std::to_string(t)) == std::string::npos)
            ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

// Every page gets a set of its own made of the layout, the partials whose names begin with an
// underscore, and the page. This lets index and site both define content without clashing.
TEST(Template, TreeParsesOneSetPerPage) {
  FuncMap funcs = test_funcs();
  embedded::MemoryTree tree;
  tree.add("templates/layout.html",
           "<!doctype html><html><head><title>{{.Title}} — Kestrane</title></head>"
           "<body class=\"nav-{{.Nav}}\">{{template \"content\" .}}"
           "<script>var page = {{.Data}};</script></body></html>");
  tree.add("templates/_link.html",
           "{{define \"link\"}}<a href=\"{{.U}}\" title=\"{{.T}}\">{{.T}}</a>{{end}}");
  tree.add("templates/_pager.html",
           "{{define \"pager\"}}<nav>{{template \"link\" .}}</nav>{{end}}");
  // Content calls pager, which calls link from another partial. Names are looked up when the set
  // is built, so the files need not be parsed in the order of their calls.
  tree.add("templates/index.html",
           "{{define \"content\"}}<h1>{{.Title}}</h1>{{template \"pager\" .Data}}{{end}}");
  tree.add("templates/site.html", "{{define \"content\"}}<p>{{.Data.T | upper}}</p>{{end}}");
  // This file and the two after it hold broken template text, so the parse would fail if another
  // extension, a subdirectory or a different directory were read.
  tree.add("templates/notes.txt", "not a template {{");
  tree.add("templates/sub/deep.html", "{{ not parsed");
  tree.add("other/x.html", "{{");
  auto sets = parse_tree(tree, "templates", funcs);
  ASSERT_TRUE(sets) << sets.error().message();
  ASSERT_EQ(sets->size(), 2u);
  ASSERT_TRUE(sets->contains("index"));
  ASSERT_TRUE(sets->contains("site"));
  // The address and the text each land in several places: U is refused as a link but is harmless
  // as a string in the script, and T is written as an attribute, as text and as JSON.
  json page = {{"Title", "Home"},
               {"Nav", "overview"},
               {"Data", {{"U", "javascript:alert(1)"}, {"T", "say \"hi\" </script>"}}}};
  // The set is found by the page's name, but the template to render is the layout, which calls the
  // page's content.
  auto html = sets->at("index").render("layout", page);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html,
            "<!doctype html><html><head><title>Home — Kestrane</title></head><body "
            "class=\"nav-overview\">"
            "<h1>Home</h1><nav><a href=\"#\" title=\"say &#34;hi&#34; &lt;/script&gt;\">"
            "say &#34;hi&#34; &lt;/script&gt;</a></nav>"
            "<script>var page =  {\"T\":\"say \\u0022hi\\u0022 "
            "\\u003c\\u002fscript\\u003e\",\"U\":\"javascript:alert(1)\"} ;"
            "</script></body></html>");
  auto site = sets->at("site").render("layout", page);
  ASSERT_TRUE(site);
  // The function runs before the escaping: the text is in capitals while &lt; keeps its small
  // letters, which the reverse order would have changed.
  EXPECT_NE(site->find("<p>SAY &#34;HI&#34; &lt;/SCRIPT&gt;</p>"), std::string::npos);

  // A page with an action in an event handler stops the whole tree, naming file and line.
  tree.add("templates/bad.html",
           "{{define \"content\"}}\n<button onclick=\"go({{.Data}})\">go</button>{{end}}");
  // The two good pages are still in the tree, yet no sets are returned: a mistake in one page is
  // reported at load and not when that page is first shown.
  auto bad = parse_tree(tree, "templates", funcs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "templates/bad.html:2: action in an event handler attribute");
  // So does a syntax error in a partial, and a missing layout.
  embedded::MemoryTree t2;
  t2.add("templates/layout.html", "{{template \"content\" .}}");
  t2.add("templates/_p.html", "{{define \"p\"}}\n\n{{if}}{{end}}");
  auto bad2 = parse_tree(t2, "templates", funcs);
  ASSERT_FALSE(bad2);
  // This tree has no page at all, so the partial's mistake is reported without one that uses it.
  EXPECT_EQ(bad2.error().message(), "templates/_p.html:3: missing value for command");
  embedded::MemoryTree t3;
  t3.add("templates/index.html", "x");
  auto bad3 = parse_tree(t3, "templates", funcs);
  ASSERT_FALSE(bad3);
  // The message names the path that was looked for, although the page itself is in place.
  EXPECT_EQ(bad3.error().message(), "templates/layout.html: not found");
}

}  // namespace
}  // namespace kestrane::platform::tmpl
