/*
 * Tests the lists of network prefixes kept for each CDN provider: loading them from built-in data
 * and a directory, matching addresses against them, and refreshing one from published lists.
 * Loading merges YAML files by the provider name inside them, and lookups then run on the merged
 * set. Refreshing fetches an IPv4 and an IPv6 list over HTTP, checks them as a whole and writes
 * one YAML file that loading can read back. A loopback server plays the publisher, and its replies
 * can be changed between refreshes.
 */
#include "cdn/cdn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/http/server.hpp"

namespace kestrane::cdn {
namespace {

// A directory that lives as long as the object. The process id keeps parallel test runs apart, and
// the object's address separates instances alive at the same time.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("kestrane-cdn-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before anything loads it.
    std::ofstream(path / name) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(Cdn, BuiltInProviderAndLookups) {
  // An empty directory name means that only the built-in data is loaded.
  auto set = Load(&platform::embedded::builtin(), "");
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->Providers().size(), 1u);
  const Provider& p = set->Providers()[0];
  EXPECT_EQ(p.Name, "cloudflare");
  EXPECT_EQ(p.Label, "Cloudflare");
  EXPECT_EQ(p.Prefixes.size(), 22u);
  EXPECT_EQ(p.File, "networks/cloudflare.yaml");
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"104.16.0.1", "cloudflare"},
      {"::ffff:104.16.0.1", "cloudflare"},  // IPv4-mapped counts as IPv4
      {"2606:4700::1111", "cloudflare"},
      {"104.24.0.0", "cloudflare"},
      {"104.28.0.1", ""},
      {"8.8.8.8", ""},
      {"::1", ""},
      {"not an address", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(set->OfString(c.addr), c.want) << c.addr;
  EXPECT_EQ(set->Label("cloudflare"), "Cloudflare");
  // An unknown name comes back as its own label.
  EXPECT_EQ(set->Label("unknown"), "unknown");

  auto j = ToJSON(p);
  EXPECT_EQ(j["name"], "cloudflare");
  EXPECT_FALSE(j.contains("File"));
  // Empty Source and Read are left out of the JSON and File is not exported, but an empty prefix
  // list still appears as an array.
  Provider bare{.Name = "x", .Label = "x", .Source = "", .Read = "", .Prefixes = {}, .File = "f"};
  EXPECT_EQ(ToJSON(bare).dump(), R"({"label":"x","name":"x","prefixes":[]})");
}

TEST(Cdn, DirectoryFilesReplaceByName) {
  TempDir dir;
  // Another file name, same provider name: replaces the built-in list entirely.
  dir.write("my-cf.yaml", "name: cloudflare\nprefixes:\n  - ' 104.16.1.0/13 '\nextra: 1\n");
  dir.write("other.yaml",
            "name: fastedge\nlabel: Fast Edge\nprefixes: [192.0.2.0/24, "
            "2001:db8::/32]\n");
  // Has no .yaml ending, so it must not add a third provider.
  dir.write("skip.txt", "name: nope\n");
  auto set = Load(&platform::embedded::builtin(), dir.path.string());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->Providers().size(), 2u);
  EXPECT_EQ(set->Providers()[0].Name, "cloudflare");
  EXPECT_EQ(set->Providers()[0].Label, "cloudflare");  // no label: the name
  EXPECT_EQ(set->Providers()[1].Name, "fastedge");
  EXPECT_EQ(set->OfString("104.16.0.1"), "cloudflare");  // host bits cleared: /13 from .0.0
  EXPECT_EQ(set->OfString("2606:4700::1"), "");          // the built-in list is gone
  EXPECT_EQ(set->OfString("192.0.2.77"), "fastedge");
  EXPECT_EQ(set->OfString("2001:db8::5"), "fastedge");
  EXPECT_EQ(set->Label("fastedge"), "Fast Edge");

  auto p = ParsePrefix("104.16.1.0/13");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->string(), "104.16.0.0/13");
  // Covers a missing length, lengths beyond 32 and 128, a short address, a negative length, a
  // leading zero and text that is no address.
  for (const char* bad :
       {"104.16.0.0", "104.16.0.0/33", "1.2.3/8", "::/129", "1.2.3.4/-1", "1.2.3.4/08", "x/8"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;

  // A directory that does not exist is no error, even without built-in data.
  EXPECT_TRUE(Load(nullptr, (dir.path / "missing").string()));
}

TEST(Cdn, BadFilesFailLoading) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"label: x\nprefixes: []\n", "bad.yaml: a network needs a name"},
      {"name: x\nprefixes: [1.2.3.0/24, 300.1.1.1/8]\n", "bad.yaml: \"300.1.1.1/8\": "},
      {"name: [x\n", "bad.yaml: yaml: line "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("bad.yaml", c.content);
    auto set = Load(nullptr, dir.path.string());
    ASSERT_FALSE(set) << c.content;
    // Only the start of the message is compared, because the parser's own wording may follow. The
    // full path shows which file was at fault.
    std::string want = (dir.path / c.want).string();
    EXPECT_EQ(set.error().message().substr(0, want.size()), want) << set.error().message();
  }
}

// The provider's two lists served on loopback.
struct ListServer {
  // Mixes in a comment, a blank line, a CRLF ending and padding, all of which the list reader has
  // to drop.
  std::string v4 = "# comment\n173.245.48.0/20\n\n103.21.244.0/22\r\n  104.16.0.0/13  \n";
  std::string v6 = "2400:cb00::/32\n2606:4700::/32\n";
  int v6_status = 200;
  std::string agent;
  platform::http::Router router;
  std::unique_ptr<platform::http::Server> server;

  // The handlers capture this and read the fields at each request, so a test can change the bodies
  // or the status while the server runs. The object must therefore stay where it was built.
  ListServer() {
    (void)router.handle("GET /ips-v4",
                        [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
                          agent = std::string(r.header("User-Agent"));
                          w.write(v4);
                        });
    (void)router.handle("GET /ips-v6",
                        [this](platform::http::Request&, platform::http::ResponseWriter& w) {
                          w.write_header(v6_status);
                          w.write(v6);
                        });
    platform::http::ServerOptions o;
    // Port 0 lets the system pick a free port; address() then reports the real one for the URLs.
    o.address = "127.0.0.2:0";
    server = std::make_unique<platform::http::Server>(o, router.handler());
    // A fatal ASSERT returns from the function, which a constructor does not allow, so this is an
    // EXPECT.
    EXPECT_TRUE(server->start());
  }
  ListURLs urls() const {
    return {.v4 = "http://" + server->address() + "/ips-v4",
            .v6 = "http://" + server->address() + "/ips-v6"};
  }
};

TEST(Cdn, RefreshWritesTheListFromThePublishedOnes) {
  ListServer lists;
  TempDir dir;
  // Neither level exists yet, so the refresh has to create both.
  std::string target = (dir.path / "nested" / "networks").string();
  auto ctx = base::Context::background();
  auto p = Refresh(ctx, HTTPFetcher(), "cloudflare", target, "2026-12-14", lists.urls());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(lists.agent, "Kestrane");
  // IPv4 entries come first, then IPv6, each in the order served and not sorted.
  EXPECT_EQ(p->Prefixes,
            (std::vector<std::string>{"173.245.48.0/20", "103.21.244.0/22", "104.16.0.0/13",
                                      "2400:cb00::/32", "2606:4700::/32"}));
  EXPECT_EQ(p->Source, lists.urls().v4 + " + " + lists.urls().v6);
  EXPECT_EQ(p->File, target + "/cloudflare.yaml");
  std::ifstream in(p->File);
  std::stringstream text;
  text << in.rdbuf();
  // rfind with position 0 matches only at the very start, so a result of 0 means the text begins
  // with this header.
  EXPECT_EQ(text.str().rfind("# Written by `kestrane` from the list Cloudflare publishes.\n"
                             "# Replaced wholesale on every refresh; edit by hand at your own "
                             "risk.\nname: cloudflare\nlabel: Cloudflare\n",
                             0),
            0u)
      << text.str();
  // The written file loads back to the same provider.
  auto set = Load(nullptr, target);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Providers()[0].Prefixes, p->Prefixes);
  EXPECT_EQ(set->Providers()[0].Read, "2026-12-14");
  EXPECT_EQ(set->OfString("104.16.3.4"), "cloudflare");
  // Only the final file is left: no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Cdn, FailedRefreshLeavesTheFileAlone) {
  ListServer lists;
  TempDir dir;
  dir.write("cloudflare.yaml", "name: cloudflare\nprefixes: [1.1.1.0/24]\n");
  auto ctx = base::Context::background();
  auto refresh = [&] {
    return Refresh(ctx, HTTPFetcher(), "cloudflare", dir.path.string(), "2026-12-14", lists.urls());
  };
  // The first case has 2 + 2 = 4 prefixes and is refused, while the successful refresh above has 3
  // + 2 = 5. In the second, the HTTP error is reported and not the short count. In the third, one
  // bad line rejects the whole list.
  struct Case {
    std::string v4;
    int v6_status;
    std::string v6;
    std::string want;
  } cases[] = {
      {"1.0.0.0/24\n2.0.0.0/24\n", 200, "2400:cb00::/32\n2606:4700::/32\n",
       lists.urls().v4 + " answered 4 prefixes: too few to believe"},
      {"1.0.0.0/24\n", 404, "", lists.urls().v6 + ": HTTP 404"},
      {"1.0.0.0/24\n2.0.0.0/24\n3.0.0.0/24\nnot-a-prefix\n", 200, "2400:cb00::/32\n",
       "\"not-a-prefix\" is not a prefix: refusing the whole list"},
  };
  for (const auto& c : cases) {
    lists.v4 = c.v4;
    lists.v6 = c.v6;
    lists.v6_status = c.v6_status;
    auto p = refresh();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
    // The earlier file must survive byte for byte, whichever step failed.
    EXPECT_EQ(dir.read("cloudflare.yaml"), "name: cloudflare\nprefixes: [1.1.1.0/24]\n");
  }
  // A provider without known list URLs is refused, and the message names the directory where a
  // file can be placed by hand.
  auto other = Refresh(ctx, HTTPFetcher(), "fastedge", "/srv/networks", "x", lists.urls());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "no published list is known for \"fastedge\" — drop a file in /srv/networks instead");
  auto nodir = Refresh(ctx, HTTPFetcher(), "cloudflare", "", "x", lists.urls());
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message(), "no directory to write to: set networks_dir");
}

TEST(Cdn, ListBodiesAreReadUpTo64KiB) {
  ListServer lists;
  // 5000 lines of 16 bytes; 64 KiB holds exactly 4096 of them.
  std::string big;
  // Both middle octets stay between 100 and 199, so each line has exactly 16 bytes. 4096 of them
  // make 65536 bytes, so the cut falls between two lines and leaves no broken prefix that would
  // reject the list.
  for (int i = 0; i < 5000; ++i)
    big += "10." + std::to_string(100 + i / 100) + "." + std::to_string(100 + i % 100) + ".0/24\n";
  ASSERT_EQ(big.size(), 80000u);
  lists.v4 = big;
  TempDir dir;
  auto p = Refresh(base::Context::background(), HTTPFetcher(), "cloudflare", dir.path.string(), "d",
                   lists.urls());
  ASSERT_TRUE(p) << p.error().message();
  // 4096 IPv4 entries fit below the limit, and the untouched IPv6 list adds 2.
  EXPECT_EQ(p->Prefixes.size(), 4096u + 2u);
}

}  // namespace
}  // namespace kestrane::cdn
