// Fixed-seed random inputs for the template engine: pieces of template and HTML syntax in
// random order, with random bytes among them. Whatever comes in, parsing and rendering end
// with a result, and data never comes out unescaped.
#include "platform/template_fuzz.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestrane::platform::tmpl {
namespace {

constexpr std::string_view kPieces[] = {
    "{{",
    "}}",
    "{{- ",
    " -}}",
    "{{if .a}}",
    "{{if .b}}",
    "{{else}}",
    "{{else if .b}}",
    "{{end}}",
    "{{range .l}}",
    "{{range $i, $e := .l}}",
    "{{$e}}",
    "{{$i}}",
    "{{range .m}}",
    "{{with .m}}",
    "{{.k}}",
    "{{define \"x\"}}",
    "{{template \"x\" .}}",
    "{{block \"y\" .a}}",
    "{{.a}}",
    "{{.}}",
    "{{.m.n.k}}",
    "{{$v := .a}}",
    "{{$v}}",
    "{{print .a 1}}",
    "{{index .l 0}}",
    "{{len .l}}",
    "{{eq .a .b}}",
    "{{up .a}}",
    "{{.a | up}}",
    "{{break}}",
    "{{continue}}",
    "{{/* c */}}",
    "(",
    ")",
    "|",
    "\"",
    "'",
    "`",
    "/*",
    "*/",
    "<",
    ">",
    "</",
    "<a href=\"",
    "<a href='",
    "<p title=\"",
    "<p title=",
    "<img src=\"/x?q=",
    "<a href=\"#",
    "\" ",
    "' ",
    "<script>",
    "<script type=\"application/json\">",
    "</script>",
    "<style>",
    "</style>",
    "<!--",
    "-->",
    "<!doctype html>",
    " onclick=\"",
    " style=\"",
    "${",
    "/",
    "//",
    "\n",
    " ",
    "x",
    "=",
    "?",
    "#",
    ":",
    "javascript:",
    "<title>",
    "</title>",
    "<textarea>",
    "\\",
    "[",
    "]",
    "{",
    "}",
    "var s = \"",
    "var r = /",
    "`a",
    "1",
    "-3",
    "0x1f",
    "\"q\"",
};

std::string random_input(std::mt19937& rng) {
  std::string s;
  int n = std::uniform_int_distribution<int>(1, 40)(rng);
  for (int i = 0; i < n; ++i) {
    if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
      s.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)));
    } else {
      s += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)];
    }
  }
  return s;
}

TEST(TemplateFuzz, RandomInputsNeverCrashOrLeakMarkup) {
  // KESTRANE_FUZZ_RUNS and KESTRANE_FUZZ_SEED widen a local run; the default is fixed.
  const char* runs_env = std::getenv("KESTRANE_FUZZ_RUNS");
  const char* seed_env = std::getenv("KESTRANE_FUZZ_SEED");
  int runs = runs_env ? std::atoi(runs_env) : 20000;
  std::mt19937 rng(seed_env ? static_cast<unsigned>(std::atol(seed_env)) : 20261214u);
  int built = 0;
  for (int i = 0; i < runs; ++i) {
    std::string in = random_input(rng);
    ASSERT_TRUE(fuzz::one(in)) << "input: " << in;
    Builder b("f", FuncMap{});
    built += b.parse("f.html", in) && b.build();
  }
  // Enough of the inputs get through parsing for the rendering to be exercised.
  EXPECT_GT(built, runs / 40);
}

}  // namespace
}  // namespace kestrane::platform::tmpl
