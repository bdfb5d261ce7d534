/*
 * Checks how page signatures are loaded from an embedded tree and a directory, put in testing
 * order and matched against a response's status, headers, body and title. Load gathers the rules
 * into a Set, and Match returns the first that fits, so most expectations here rest on the order
 * as much as on the rules. Markers set on the Set itself go ahead of all signatures. Loading is
 * all or nothing: one bad file fails it, and a file that fails adds none of its entries.
 */
#include "signatures/signatures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrane::signatures {
namespace {

// Keeps the order in which the set tests its signatures, which is what the order test compares.
std::vector<std::string> ids(const Set& s) {
  std::vector<std::string> out;
  for (const auto& sig : s.signatures()) out.push_back(sig.ID);
  return out;
}

// Returns an empty string when nothing matches, so an empty want in the tables below means that no
// signature may fit.
std::string match_id(const Set& s, int status, std::vector<Header> headers, std::string body,
                     std::string title = "") {
  auto m = s.Match(status, headers, body, title);
  return m ? m->ID : "";
}

TEST(Signatures, BuiltInSetIsInTestingOrder) {
  auto set = Load(&platform::embedded::builtin(), "");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(
      ids(*set),
      (std::vector<std::string>{
          "cloudflare-origin-error", "cloudflare-challenge", "wordpress-maintenance",
          "prestashop-maintenance", "joomla-maintenance", "drupal-maintenance", "plesk-suspended",
          "wordpress-fatal", "plesk-default", "apache-default-debian", "nginx-default", "php-fatal",
          "magento-maintenance", "plesk-under-construction", "generic-503-retry-after"}));
  // A built-in signature carries its path within the tree; one read from a directory carries the
  // full path on disk.
  EXPECT_EQ(set->signatures()[0].File, "signatures/cdn.yaml");
}

TEST(Signatures, MatchesBuiltInPages) {
  auto set = Load(&platform::embedded::builtin(), "");
  ASSERT_TRUE(set);
  const std::string wp =
      "<p>Briefly unavailable for scheduled maintenance. Check back in a minute.</p>";
  struct Case {
    int status;
    std::vector<Header> headers;
    std::string body, title, want;
  } cases[] = {
      // Weight 100 beats the generic rule even with a Retry-After header.
      {503, {{"Retry-After", "600"}}, wp, "", "wordpress-maintenance"},
      {503, {{"Retry-After", "600"}}, "<p>back soon</p>", "", "generic-503-retry-after"},
      // A rule on a header with no text needs the header present and non-empty.
      {503, {}, "<p>back soon</p>", "", ""},
      {503, {{"Retry-After", ""}}, "<p>back soon</p>", "", ""},
      // 502 is not among the edge's own statuses.
      {502, {{"Server", "cloudflare"}}, "", "", ""},
      {522, {{"SERVER", "CloudFlare"}}, "", "", "cloudflare-origin-error"},
      {403, {{"cf-mitigated", "challenge"}}, "", "", "cloudflare-challenge"},
      {200, {}, "<html><h1>Welcome to nginx!</h1>", "", "nginx-default"},
      {500, {}, "<b>Fatal error</b>: Uncaught Error", "", "php-fatal"},
      {200, {}, "x\nPHP Fatal error:  Allowed memory", "", "php-fatal"},
      {200, {}, "a line about a Fatal error: in prose", "", ""},  // not at a line start
      {200, {}, "x\nphp fatal error: Allowed memory", "", "php-fatal"},
      {200, {}, "There has been a critical error on this website.", "", "wordpress-fatal"},
      {404, {}, "There has been a critical error on this website.", "", ""},
      {503,
       {{"Retry-After", "30"}},
       "",
       "Error: Service Temporarily Unavailable",
       "magento-maintenance"},
      {200, {}, "<title>Site en construction</title>", "", "plesk-under-construction"},
      {200, {}, "an ordinary page", "Home", ""},
  };
  // The rows pair near misses with hits: the critical-error text counts with status 200 but not
  // with 404, and header names and values match whatever their case.
  for (const auto& c : cases)
    EXPECT_EQ(match_id(*set, c.status, c.headers, c.body, c.title), c.want) << c.body;
}

TEST(Signatures, OwnMaintenanceMarkerComesFirst) {
  auto set = Load(&platform::embedded::builtin(), "");
  ASSERT_TRUE(set);
  // The body marker may stand anywhere in the page. The header marker needs both name and value,
  // compared without regard to case: "on" fits "On", "off" does not.
  set->MarkerBody = "<!-- kestrane:maintenance -->";
  set->MarkerHeader = "X-Maintenance";
  set->MarkerValue = "On";
  auto m = set->Match(200, {}, "page <!-- kestrane:maintenance --> end", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, "own-maintenance");
  EXPECT_EQ(m->Class, "maintenance");
  EXPECT_EQ(m->Software, "own");
  std::vector<Header> h{{"x-maintenance", "on"}};
  // The header marker decides on its own, whatever the status, and with an empty body.
  EXPECT_EQ(match_id(*set, 522, h, "", ""), "own-maintenance");
  h = {{"x-maintenance", "off"}};
  EXPECT_EQ(match_id(*set, 200, h, "", ""), "");
}

TEST(Signatures, DirectoryFilesAddAfterBuiltIns) {
  support::TempDir dir{"sig"};
  // Unknown keys are ignored, so a file with additional settings still loads.
  dir.write("b.yaml",
            "- id: nginx-default\n  class: default\n  body_any: [\"custom\"]\n"
            "  weight: 80\n  unknown_key: ignored\n");
  dir.write("a.yaml", "- id: mine\n  class: parked\n  title: For Sale\n  weight: 200\n");
  // This text is not valid YAML, so loading succeeds just because files with other extensions are
  // not read.
  dir.write("notes.txt", "not yaml: [");
  auto set = Load(&platform::embedded::builtin(), dir.path().string());
  ASSERT_TRUE(set) << set.error().message();
  // The 15 built-in signatures plus one from each of the two YAML files.
  EXPECT_EQ(set->signatures().size(), 17u);
  // Order follows weight before origin: at 200 this signature goes ahead of the built-in ones,
  // although directory files are added after them.
  EXPECT_EQ(set->signatures()[0].ID, "mine");
  EXPECT_EQ(set->signatures()[0].File, (dir.path() / "a.yaml").string());
  EXPECT_EQ(match_id(*set, 200, {}, "", "This domain is for sale"), "mine");
  // Both signatures named nginx-default stay; the built-in one is tested first.
  int seen = 0;
  for (const auto& s : set->signatures()) seen += s.ID == "nginx-default";
  EXPECT_EQ(seen, 2);
  // The body holds the text of the directory's rule, so the second signature of that name can
  // still match.
  EXPECT_EQ(match_id(*set, 200, {}, "custom", ""), "nginx-default");

  // A directory that does not exist is no error; it adds no signatures.
  EXPECT_TRUE(Load(nullptr, (dir.path() / "missing").string()));
}

TEST(Signatures, BadFilesFailLoading) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"- id: x\n  body_any: [a]\n",
       "bad.yaml: signature \"x\": an id and a known class are required"},
      {"- id: x\n  class: bogus\n  body_any: [a]\n",
       "bad.yaml: signature \"x\": an id and a known class are required"},
      {"- class: error\n  body_any: [a]\n",
       "bad.yaml: signature \"\": an id and a known class are required"},
      {"- id: x\n  class: error\n  software: y\n", "bad.yaml: signature x matches nothing"},
      {"- id: x\n  class: error\n  body_regex: ['" + std::string(1025, 'a') + "']\n",
       "bad.yaml: signature x: a regular expression over 1 KB"},
      {"- id: x\n  class: error\n  body_regex: ['(abc']\n", "bad.yaml: signature x: "},
      {"- id: x\n  class: error\n  status: [abc]\n", "bad.yaml: yaml: line "},
      {"id: x\n", "bad.yaml: yaml: line 1: "},
  };
  // Each case gets a directory with a single file and no tree, so the error can come from that
  // file alone.
  for (const auto& c : cases) {
    support::TempDir dir{"sig"};
    dir.write("bad.yaml", c.content);
    auto set = Load(nullptr, dir.path().string());
    ASSERT_FALSE(set) << c.content;
    std::string msg = set.error().message();
    // Joining the directory to the text gives the full path at the start of the message. Just this
    // prefix is compared, since some rows leave out the parser's own wording, which follows it.
    std::string want = (dir.path() / c.want).string();
    EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
  }
  // A bad file in the tree stops loading too, and nothing of a bad file is added.
  platform::embedded::MemoryTree tree;
  tree.add("signatures/a.yaml", "- id: ok\n  class: error\n  status: [500]\n");
  // The first entry is valid and the second lacks a class, which shows whether entries read before
  // the error are kept.
  tree.add("signatures/b.yaml", "- id: fine\n  class: error\n  status: [500]\n- id: bad\n");
  auto set = Load(&tree, "");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "signatures/b.yaml: signature \"bad\": an id and a known class are required");
  Set s;
  // Calling add directly makes the state after a failure visible, which Load hides by returning an
  // error in place of a set.
  EXPECT_FALSE(s.add("b.yaml", *tree.file("signatures/b.yaml")));
  EXPECT_TRUE(s.signatures().empty());
}

}  // namespace
}  // namespace kestrane::signatures
