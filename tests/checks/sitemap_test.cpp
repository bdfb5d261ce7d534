// The sitemap check against a real nginx with TLS (a test CA) on 127.0.0.2 serving robots.txt
// and sitemap trees, a listener on the undeclared 127.0.0.9 that must never be reached, a
// stalled peer, and tables over the walk and the robots.txt reading.
#include "checks/sitemap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/probe_codec.hpp"
#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Puts each address in as given, with no XML escaping, so a caller that needs an ampersand or
// CDATA must write it that way itself.
std::string urlset(const std::vector<std::string>& locs) {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?><urlset>)";
  for (const auto& l : locs) s += "<url><loc>" + l + "</loc></url>\n";
  return s + "</urlset>";
}
// Lays its entries out differently from urlset on purpose of the input: the root carries an xmlns
// attribute and each loc sits on its own indented line, so the reader has to cope with both
// shapes.
std::string index_of(const std::vector<std::string>& locs) {
  std::string s = R"(<?xml version="1.0"?><sitemapindex xmlns="x">)";
  for (const auto& l : locs) s += "<sitemap>\n  <loc>" + l + "</loc>\n</sitemap>";
  return s + "</sitemapindex>";
}

// The whole suite shares one nginx with a server block per site name. The tests pick a site by
// name and only read from it, so they can run in any order; undeclared_hits is never reset, and
// both tests that read it expect zero.
class SitemapCheck : public ::testing::Test {
 protected:
  static inline std::unique_ptr<support::TempDir> files;
  static inline std::unique_ptr<peers::TestCA> ca;
  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline std::unique_ptr<peers::TcpServer> undeclared;
  // Atomic because the listener's handler runs while the test thread is busy with the check.
  static inline std::atomic<int> undeclared_hits{0};
  static inline std::map<std::string, int> port;

  // port[name] inserts a missing key, so a misspelt site name yields port 0 instead of an error
  // here.
  static std::string site(const std::string& name) {
    return "127.0.0.2:" + std::to_string(port[name]);
  }

  // The order matters: the listener's port goes into the evil redirect and full's robots.txt, the
  // site ports go into the addresses inside the sitemaps, and nginx starts once the configuration
  // is complete.
  static void SetUpTestSuite() {
    files = std::make_unique<support::TempDir>();
    ca = std::make_unique<peers::TestCA>(*files);
    ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
    undeclared = std::make_unique<peers::TcpServer>(
        "127.0.0.9", [](int, std::stop_token) { ++undeclared_hits; });
    std::string never = "http://127.0.0.9:" + std::to_string(undeclared->port());
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    peers::CertSpec spec;
    // The sites are asked for by address, so the certificate has to name that address or the TLS
    // name test would fail each fetch.
    spec.ips = {"127.0.0.2"};
    auto cert = ca->issue("sitemap", spec);
    std::string servers;
    for (const std::string name : {"full", "bare", "self", "evil", "big", "hops10", "hops11"}) {
      port[name] = nginx->new_port();
    }
    for (const auto& [name, p] : port) {
      std::string root = files->path().string() + "/" + name;
      // Nothing is written below bare or evil later on, so their roots have to be made here.
      std::filesystem::create_directories(root);
      std::string extra;
      if (name == "self") {
        extra = " location = /sitemap-pages.xml { return 301 /pages.xml; }\n";
      }
      if (name.starts_with("hops")) {
        // /sitemap.xml → /h1 → … → /hN → /final.xml: N + 1 redirects.
        int n = name == "hops10" ? 9 : 10;
        extra += " location = /sitemap.xml { return 302 /h1; }\n";
        // With n = 9, /sitemap.xml to /h1 is one redirect, /h1 up to /h9 are eight and /h9 to
        // /final.xml is the tenth. With n = 10 the same chain has eleven.
        for (int i = 1; i <= n; ++i) {
          std::string to = i == n ? "/final.xml" : "/h" + std::to_string(i + 1);
          extra += " location = /h" + std::to_string(i) + " { return 302 " + to + "; }\n";
        }
        // The single link is the proof of arrival: a count of 1 means the chain was followed to
        // its end.
        files->write(name + "/final.xml", urlset({"https://x.example/1"}));
      }
      // The site itself is declared, its redirect target is not, so the guard has to look at the
      // new address after a redirect as well.
      if (name == "evil") extra = " location = /sitemap.xml { return 302 " + never + "/x.xml; }\n";
      servers += "server {\n listen 127.0.0.2:" + std::to_string(p) + " ssl;\n ssl_certificate " +
                 cert.cert + ";\n ssl_certificate_key " + cert.key + ";\n root " + root + ";\n" +
                 extra + " location / { }\n}\n";
    }
    std::string full = "https://" + site("full");
    // One file with several spellings: capitals and a space before the colon, a CRLF ending, a
    // relative address that is dropped, and a line without a space that points at the undeclared
    // listener.
    files->write("full/robots.txt", "User-agent: *\nDisallow:\r\nSITEMAP : " + full +
                                        "/sm/index.xml\r\n"
                                        "Sitemap: /relative.xml\nsitemap:" +
                                        never + "/never.xml\n");
    // The second address is wrapped in CDATA with spaces inside, and b.xml is found only if both
    // are taken off.
    files->write("full/sm/index.xml",
                 index_of({full + "/sm/a.xml", "<![CDATA[ " + full + "/sm/b.xml ]]>"}));
    // Three links here and four in b.xml make the seven that the test expects.
    files->write("full/sm/a.xml",
                 urlset({"https://x.example/1", "https://x.example/2", " https://x.example/3 "}));
    files->write("full/sm/b.xml",
                 urlset({"https://x.example/4", "<![CDATA[https://x.example/5]]>",
                         "https://x.example/6?a=1&amp;b=2", "https://x.example/7"}));
    std::string self = "https://" + site("self");
    // The index lists itself, which would loop without a record of visited addresses, and a second
    // address that reaches pages.xml through a 301.
    files->write("self/sitemap.xml",
                 index_of({self + "/sitemap.xml", self + "/sitemap-pages.xml"}));
    files->write("self/pages.xml", urlset({"https://x.example/1", "https://x.example/2"}));
    std::string big = "https://" + site("big");
    std::vector<std::string> many;
    // Each child holds one link, so the link count tells how many children were read.
    for (int i = 0; i < 80; ++i) {
      many.push_back(big + "/s" + std::to_string(i) + ".xml");
      files->write("big/s" + std::to_string(i) + ".xml", urlset({"https://x.example/p"}));
    }
    files->write("big/sitemap.xml", index_of(many));
    nginx->start(servers);
  }
  // nginx goes first because it serves from the directory that files owns; files goes last.
  static void TearDownTestSuite() {
    nginx.reset();
    undeclared.reset();
    ca.reset();
    files.reset();
    ::unsetenv("SSL_CERT_FILE");  // the CA file is gone with the suite
  }

  static Options opts() {
    Options o;
    o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
    o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.2"); };
    return o;
  }
  // The result with its "sitemap answered in …" note taken out of the text: a walk that takes
  // over 5 s says so, which is right on a busy machine and no part of what these cases look at.
  static Result run(const std::string& domain,
                    const base::Context& ctx = base::Context::background()) {
    auto out = Sitemap(ctx, opts(), SitemapParams{domain}, base::now());
    // ASSERT_EQ works only in functions returning void, so the empty list is caught separately
    // below before out[0] is read.
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return Result{};
    Result r = out[0];
    // The notes are joined by "; ", so "no robots.txt; sitemap answered in …" becomes "no
    // robots.txt" and the other notes keep their order.
    auto notes = base::split(r.Error, "; ");
    std::erase_if(notes, [](const std::string& n) { return n.starts_with("sitemap answered in "); });
    r.Error = base::join(notes, "; ");
    return r;
  }
};

TEST_F(SitemapCheck, RobotsAnnouncedIndexIsWalked) {
  // The spaces around the domain must be trimmed: the address expected in Extra has none.
  Result r = run(" " + site("full") + " ");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.ErrorClass, "");
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(r.Problems.empty());
  EXPECT_EQ(r.Pair, "single");
  EXPECT_GT(r.Total.count(), 0);
  // Three files are the index plus a.xml and b.xml. The text is compared whole, so the sorted
  // order of the keys is part of the expectation.
  EXPECT_EQ(r.Extra, R"({"links":7,"robots":true,"sitemap":"https://)" + site("full") +
                         R"(/sm/index.xml","sitemap_files":3,"sitemap_indexes":1})");
  EXPECT_EQ(undeclared_hits.load(), 0);  // the undeclared address was never reached
}

TEST_F(SitemapCheck, NothingToFind) {
  Result r = run(site("bare"));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Error, "no robots.txt; no sitemap");
  // A missing sitemap is reported as a problem while the status stays ok.
  EXPECT_EQ(r.Problems, std::vector<std::string>{"no-sitemap"});
  EXPECT_EQ(r.Extra, R"({"robots":false})");
}

TEST_F(SitemapCheck, SelfListingIndexAndRedirects) {
  Result self = run(site("self"));
  auto extra = json::parse(self.Extra);
  EXPECT_EQ(self.Error, "no robots.txt");
  // The index and pages.xml. The index's entry for itself adds nothing to either count.
  EXPECT_EQ(extra["sitemap_files"], 2);
  EXPECT_EQ(extra["sitemap_indexes"], 1);
  EXPECT_EQ(extra["links"], 2);

  // A redirect to an address nobody declared is refused like a failed fetch.
  Result evil = run(site("evil"));
  EXPECT_EQ(evil.Error, "no robots.txt; no sitemap");
  EXPECT_EQ(evil.Problems, std::vector<std::string>{"no-sitemap"});
  EXPECT_EQ(undeclared_hits.load(), 0);
}

TEST_F(SitemapCheck, AtMostTenRedirects) {
  Result ten = run(site("hops10"));
  // A failed walk would leave no links key, so the error text is printed along with the mismatch.
  EXPECT_EQ(json::parse(ten.Extra)["links"], 1) << ten.Error;
  Result eleven = run(site("hops11"));
  EXPECT_EQ(eleven.Error, "no robots.txt; no sitemap");
}

TEST_F(SitemapCheck, IndexOfEightyStopsAfterFifty) {
  Result r = run(site("big"));
  auto extra = json::parse(r.Extra);
  EXPECT_EQ(extra["sitemap_files"], 50);
  // The index uses up one of the 50 files, which leaves 49 children with one link each; the other
  // 31 are not read.
  EXPECT_EQ(extra["links"], 49);
  EXPECT_EQ(extra["sitemap_cut"], "stopped after 50 sitemaps");
  EXPECT_EQ(r.Error, "no robots.txt; 49 links over 50 sitemaps — stopped after 50 sitemaps");
}

TEST(SitemapPeer, TimeOutsAreNamedNotFailed) {
  peers::TcpServer stalled(
      "127.0.0.2", [](int, std::stop_token stop) { peers::TcpServer::wait_until_stopped(stop); });
  Options o;
  o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.2"); };
  // The deadline covers the whole run, robots.txt and sitemap together, so the test ends after
  // about a second.
  auto ctx = base::Context::background().with_timeout(1s);
  auto out =
      Sitemap(ctx, o, SitemapParams{"127.0.0.2:" + std::to_string(stalled.port())}, base::now());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Status, "ok");
  EXPECT_EQ(out[0].Error, "robots.txt: did not answer in time; sitemap: did not answer in time");
  EXPECT_EQ(out[0].Extra, R"({"robots":false,"sitemap_error":"did not answer in time"})");
  // A time-out does not prove that the sitemap is absent, so no-sitemap must not appear.
  EXPECT_TRUE(out[0].Problems.empty());
}

// A fake site for the walk: address → (status, body).
SitemapFetch fake(std::map<std::string, std::string> site, std::vector<std::string>* asked) {
  // The map is held by value, while asked is only pointed to and has to outlive the walk. Misses
  // are recorded too, and the size limit is ignored.
  return [site, asked](const std::string& url, size_t) {
    asked->push_back(url);
    auto it = site.find(url);
    if (it == site.end()) return Fetched{404, "", ""};
    return Fetched{200, it->second, ""};
  };
}

TEST(SitemapWalk, Limits) {
  std::vector<std::string> asked;
  // Indexes nested five deep: the one at depth 4 is read, its addresses are not followed.
  std::map<std::string, std::string> deep;
  for (int d = 0; d < 5; ++d) {
    // Every index also lists the same leaf, to show that an address met five times is fetched
    // once.
    deep["i" + std::to_string(d)] = index_of({"i" + std::to_string(d + 1), "leaf"});
  }
  deep["i5"] = urlset({"never"});
  deep["leaf"] = urlset({"a", "b"});
  SitemapWalk w = walkSitemaps({"i0"}, fake(deep, &asked));
  EXPECT_EQ(w.indexes, 5);
  // i0 to i4 are five indexes and leaf is the sixth file. i5 would sit at depth 5 and is never
  // asked for.
  EXPECT_EQ(w.files, 6);
  EXPECT_EQ(w.links, 2);
  EXPECT_EQ(w.cut, "stopped at 4 levels deep");
  EXPECT_EQ(w.first, "i0");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "i5"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "leaf"), 1);

  // Breadth first: both starts before anything they list; failures are skipped silently.
  asked.clear();
  std::map<std::string, std::string> wide = {{"s1", index_of({"c1"})},
                                             {"s2", index_of({"c2", ""})},
                                             {"c1", urlset({"x"})},
                                             {"c2", urlset({"y", "z"})}};
  w = walkSitemaps({"missing", "s1", "s2"}, fake(wide, &asked));
  // The empty address listed by s2 is dropped without a request.
  EXPECT_EQ(asked, (std::vector<std::string>{"missing", "s1", "s2", "c1", "c2"}));
  // The first address that could be read, not the first one tried: "missing" answered 404.
  EXPECT_EQ(w.first, "s1");
  EXPECT_EQ(w.links, 3);
  EXPECT_EQ(w.cut, "");
}

TEST(SitemapWalk, RobotsLines) {
  struct Case {
    std::string robots;
    std::vector<std::string> want;
  };
  // The scheme test is a bare prefix: "http" alone passes, while "htt" and ftp do not. Near names
  // such as "Sitemaps" and commented lines are ignored, a sixth entry is cut off, and only the
  // first colon splits a line, so later ones stay in the address.
  for (const Case& c : std::vector<Case>{
           {"Sitemap: https://a/1\nSITEMAP:https://a/2\nsitemap :  https://a/3  \r\n",
            {"https://a/1", "https://a/2", "https://a/3"}},
           {"Sitemap: /sitemap.xml\nSitemap: htt\nSitemap: ftp://a/x\nSitemap: http\n", {"http"}},
           {"Site map: https://a/1\nSitemaps: https://a/2\n# Sitemap: https://a/3\n", {}},
           {"Sitemap: https://a/1\nSitemap: https://a/2\nSitemap: https://a/3\n"
            "Sitemap: https://a/4\nSitemap: https://a/5\nSitemap: https://a/6\n",
            {"https://a/1", "https://a/2", "https://a/3", "https://a/4", "https://a/5"}},
           {"Sitemap: https://a/x:y:z\n", {"https://a/x:y:z"}},
       }) {
    EXPECT_EQ(robots_sitemaps(c.robots), c.want) << c.robots;
  }
}

TEST(SitemapWalk, FailureTexts) {
  EXPECT_TRUE(isTimeout("Get \"https://a/robots.txt\": context deadline exceeded"));
  EXPECT_TRUE(isTimeout("read tcp: i/o timeout"));
  EXPECT_TRUE(isTimeout("x (Client.Timeout exceeded while awaiting headers)"));
  EXPECT_TRUE(isTimeout("context canceled"));
  EXPECT_FALSE(isTimeout("dial tcp 1.2.3.4:443: connect: Connection refused"));
  EXPECT_EQ(shortErr("Get \"https://a/\": context deadline exceeded"), "did not answer in time");
  // isTimeout accepts this kind of text as well, yet shortErr rewords only the exceeded deadline;
  // otherwise it keeps what follows the last ": ".
  EXPECT_EQ(shortErr("Get \"https://a/\": read: i/o timeout"), "i/o timeout");
  EXPECT_EQ(shortErr("plain"), "plain");
  EXPECT_EQ(SitemapParams{"example.com"}.Key(), R"(sitemap:{"domain":"example.com"})");
  // A number is refused and not turned into text.
  EXPECT_FALSE(DecodeSitemapParams(R"({"domain":1})").has_value());
}

}  // namespace
}  // namespace kestrane::checks
