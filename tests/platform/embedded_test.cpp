/*
 * Checks lookups in the file tree built into the program and, on a small MemoryTree filled by the
 * test, the order in which folders are walked and listed.
 */
#include "platform/embedded/embedded.hpp"

#include <gtest/gtest.h>

namespace kestrane::platform::embedded {
namespace {

TEST(Embedded, BuiltinTreeHoldsTheDataFolders) {
  auto cdn = file("signatures/cdn.yaml");
  ASSERT_TRUE(cdn);
  EXPECT_NE(cdn->find("cloudflare-origin-error"), std::string_view::npos);
  EXPECT_TRUE(file("networks/cloudflare.yaml"));
  EXPECT_FALSE(file("signatures/none.yaml"));
  auto names = list("signatures");
  EXPECT_EQ(names,
            (std::vector<std::string>{"cdn.yaml", "cms.yaml", "panels.yaml", "wordpress.yaml"}));
}

TEST(Embedded, WalkVisitsFoldersInNameOrder) {
  MemoryTree t;
  t.add("s/a.yaml", "1");
  t.add("s/a/x.yaml", "2");
  t.add("s/b/c/d.yaml", "3");
  t.add("s/b.txt", "4");
  t.add("other/z.yaml", "5");
  // Folder "a" comes before "a.yaml" by name, though "a/" sorts after "a." byte-wise.
  EXPECT_EQ(t.walk("s"),
            (std::vector<std::string>{"s/a/x.yaml", "s/a.yaml", "s/b/c/d.yaml", "s/b.txt"}));
  // list shows one level, with folders marked by a trailing slash, in plain byte order: "." (0x2E)
  // sorts before "/" (0x2F), so "a.yaml" precedes "a/", the reverse of walk.
  EXPECT_EQ(t.list("s"), (std::vector<std::string>{"a.yaml", "a/", "b.txt", "b/"}));
  EXPECT_EQ(t.file("s/a.yaml"), "1");
}

}  // namespace
}  // namespace kestrane::platform::embedded
