/*
 * Loads response signatures from YAML and finds the first one that fits a given status, headers,
 * body and title. Load feeds each file to Set::add, which parses and checks it, and then sorts the
 * set by weight. Match looks for the set's own marker first and then walks the sorted signatures,
 * testing each with passes. Header and title texts are compared in lower case, body texts exactly
 * as given.
 */
#include "signatures/signatures.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"

namespace kestrane::signatures {

namespace {

constexpr std::size_t max_pattern = 1024;

// The comparison is exact, so "Parked" or an empty class is unknown and add refuses the signature.
bool known_class(std::string_view c) {
  static constexpr std::string_view classes[] = {
      "maintenance", "coming-soon", "suspended", "default", "parked", "error", "challenge"};
  return std::find(std::begin(classes), std::end(classes), c) != std::end(classes);
}

std::string text_of(const YAML::Node& n) {
  // A missing key and an explicit null both read as empty. The test for a missing node comes first
  // because IsNull throws on an invalid one.
  if (!n || n.IsNull()) return {};
  return n.as<std::string>();
}

std::vector<std::string> texts_of(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  for (const auto& item : n) out.push_back(item.as<std::string>());
  return out;
}

Signature read_one(const YAML::Node& n) {
  Signature s;
  if (!n.IsMap() && !n.IsNull()) throw YAML::RepresentationException(n.Mark(), "not a mapping");
  // An empty list item gives a signature without an id, which add then refuses.
  if (n.IsNull()) return s;
  s.ID = text_of(n["id"]);
  s.Class = text_of(n["class"]);
  s.Software = text_of(n["software"]);
  // A value that is no integer makes as<int> throw; add catches that and reports it with the file
  // name.
  if (auto st = n["status"]; st && !st.IsNull())
    for (const auto& v : st) s.Status.push_back(v.as<int>());
  if (auto h = n["headers"]; h && !h.IsNull()) {
    if (!h.IsMap()) throw YAML::RepresentationException(h.Mark(), "headers: not a mapping");
    for (const auto& kv : h) s.Headers.emplace_back(kv.first.as<std::string>(), text_of(kv.second));
  }
  s.BodyAny = texts_of(n["body_any"]);
  s.BodyRegex = texts_of(n["body_regex"]);
  s.Title = text_of(n["title"]);
  if (auto w = n["weight"]; w && !w.IsNull()) s.Weight = w.as<int>();
  return s;
}

std::string yaml_message(const YAML::Exception& e) {
  // The reader's own form: "yaml: line N: message", lines counted from 1.
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
}

std::string lower_text(std::string_view s) { return base::to_lower(s); }

}  // namespace

base::Result<void> Set::add(std::string_view file, std::string_view content) {
  std::string f(file);
  // Signatures are collected here and move to sigs_ only once all have passed, so a file that
  // fails adds nothing to the set.
  std::vector<Signature> read;
  try {
    YAML::Node doc = YAML::Load(std::string(content));
    // An empty document is accepted and adds no signatures.
    if (doc && !doc.IsNull()) {
      if (!doc.IsSequence()) throw YAML::RepresentationException(doc.Mark(), "not a list");
      for (const auto& n : doc) read.push_back(read_one(n));
    }
  } catch (const YAML::Exception& e) {
    return base::fail(f + ": " + yaml_message(e));
  }
  for (auto& s : read) {
    if (s.ID.empty() || !known_class(s.Class))
      return base::fail(f + ": signature " + base::quote(s.ID) +
                        ": an id and a known class are required");
    // passes treats an absent condition as met, so a signature without conditions would fit every
    // response.
    if (s.BodyAny.empty() && s.BodyRegex.empty() && s.Title.empty() && s.Headers.empty() &&
        s.Status.empty())
      return base::fail(f + ": signature " + s.ID + " matches nothing");
    for (const auto& p : s.BodyRegex) {
      if (p.size() > max_pattern)
        return base::fail(f + ": signature " + s.ID + ": a regular expression over 1 KB");
      RE2::Options opts;
      // The error goes into the returned message, so RE2 need not log it as well.
      opts.set_log_errors(false);
      // Compiled once here and held by shared pointer, so copies of a signature share the
      // expression and matching does not compile again.
      auto re = std::make_shared<const re2::RE2>(p, opts);
      if (!re->ok())
        return base::fail(f + ": signature " + s.ID + ": error parsing regexp: " + re->error());
      s.patterns.push_back(std::move(re));
    }
    // Lowered once at load, so passes has to lower only the response's side.
    for (auto& [name, text] : s.Headers) {
      name = lower_text(name);
      text = lower_text(text);
    }
    s.File = f;
  }
  for (auto& s : read) sigs_.push_back(std::move(s));
  return base::ok();
}

// Heaviest first, with equal weights left in load order: A with 5, B with 10 and C with 5 become
// B, A, C. Match takes the first fit, so this must run after the last add.
void Set::sort() {
  std::stable_sort(sigs_.begin(), sigs_.end(),
                   [](const Signature& a, const Signature& b) { return a.Weight > b.Weight; });
}

namespace {

// Returns the first header of that name, ignoring case. An absent header and one with an empty
// value look the same to the caller.
std::string_view header_value(std::span<const Header> headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && base::to_lower(k) == base::to_lower(name)) return v;
  return {};
}

// Status, headers and title must all fit where given, and then any one body text or expression is
// enough. With status 503 and body texts "a" and "b", a 503 containing "b" passes, while a 200
// fails before the body is searched. title must already be in lower case.
bool passes(const Signature& s, int status, std::span<const Header> headers, std::string_view body,
            const std::string& title) {
  if (!s.Status.empty() && std::find(s.Status.begin(), s.Status.end(), status) == s.Status.end())
    return false;
  for (const auto& [name, text] : s.Headers) {
    std::string_view v = header_value(headers, name);
    if (v.empty()) return false;
    // An empty text in the signature asks only that the header be there with some value.
    if (!text.empty() && lower_text(v).find(text) == std::string::npos) return false;
  }
  if (!s.Title.empty() && title.find(lower_text(s.Title)) == std::string::npos) return false;
  if (s.BodyAny.empty() && s.BodyRegex.empty()) return true;
  for (const auto& t : s.BodyAny)
    if (body.find(t) != std::string_view::npos) return true;
  // PartialMatch finds the expression anywhere in the body; it need not cover the whole.
  for (const auto& re : s.patterns)
    if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), *re)) return true;
  return false;
}

}  // namespace

// The word struct is needed because the method Match hides the type of the same name inside the
// class.
std::optional<struct Match> Set::Match(int status, std::span<const Header> headers,
                                       std::string_view body, std::string_view title) const {
  if (!MarkerHeader.empty()) {
    // An absent header never equals the marker, even a marker without a value.
    std::string_view v = header_value(headers, MarkerHeader);
    if (!v.empty() && lower_text(v) == lower_text(MarkerValue))
      return signatures::Match{"own-maintenance", "maintenance", "own"};
  }
  // The test for an empty marker is essential, since searching for an empty text succeeds in every
  // body.
  if (!MarkerBody.empty() && body.find(MarkerBody) != std::string_view::npos)
    return signatures::Match{"own-maintenance", "maintenance", "own"};
  std::string t = lower_text(title);
  for (const auto& s : sigs_)
    if (passes(s, status, headers, body, t)) return signatures::Match{s.ID, s.Class, s.Software};
  return std::nullopt;
}

// Either source may be left out, by a null tree or an empty dir. One bad file fails the whole
// load. Embedded signatures are added first, so at equal weight they win over those from dir;
// repeated ids are not checked for.
base::Result<Set> Load(const platform::embedded::Tree* tree, std::string_view dir) {
  Set set;
  if (tree) {
    for (const auto& path : tree->walk("signatures")) {
      if (!base::ends_with(path, ".yaml")) continue;
      auto content = tree->file(path);
      if (!content) return base::fail("open " + path + ": file does not exist");
      if (auto r = set.add(path, *content); !r) return base::fail(r.error());
    }
  }
  if (!dir.empty()) {
    for (const auto& path : base::files_with_suffix(dir, ".yaml")) {
      auto content = base::read_file(path);
      if (!content) return base::fail(content.error());
      if (auto r = set.add(path, *content); !r) return base::fail(r.error());
    }
  }
  set.sort();
  return set;
}

}  // namespace kestrane::signatures
