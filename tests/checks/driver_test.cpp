// The check driver run as a process against real peers on 127.0.0.2: a greeting server,
// echoes, a MariaDB server, and nginx with TLS serving a registry and a sitemap tree. Each
// line it prints is one result as JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "peers/mariadb.hpp"
#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace peers = kestrane::peers;
namespace support = kestrane::support;

// Runs the driver with the arguments (single-quoted for the shell) and gives its results.
std::vector<json> drive(const std::vector<std::string>& args) {
  std::string cmd = CHECK_DRIVER;
  for (const auto& a : args) {
    // Inside single quotes the shell takes text literally, so a single quote has to close the
    // string, be escaped and open it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + quoted + "'";
  }
  // The pointer closes the pipe and waits for the driver on the way out, also when parsing a line
  // throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  std::vector<json> results;
  size_t start = 0;
  // Takes the output line by line. Text after the last newline is not parsed, and a line that is
  // not JSON throws and fails the test.
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    results.push_back(json::parse(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return results;
}

// A missing field reads as empty text, so a success without class or error gives "ok||".
std::string verdict(const json& r) {
  return r.value("status", "") + "|" + r.value("error_class", "") + "|" + r.value("error", "");
}

TEST(CheckDriver, EveryNewKindAgainstRealPeers) {
  support::TempDir files;
  peers::TestCA ca(files);
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  // Greets and keeps the connection open for 50 ms, so the client can read the line before the
  // close.
  peers::TcpServer greeter("127.0.0.2", [](int fd, std::stop_token) {
    peers::TcpServer::send_all(fd, "220 mail.example ESMTP\r\n");
    std::this_thread::sleep_for(50ms);
  });
  peers::MariaDB db("127.0.0.2");
  db.start();
  db.sql("CREATE USER 'monitor'@'%' IDENTIFIED BY 'pw';");
  peers::Nginx nginx("127.0.0.2");
  peers::CertSpec spec;
  spec.ips = {"127.0.0.2"};
  auto cert = ca.issue("peer", spec);
  // Two ports give two sites: one with the registry and the sitemap tree, the other with an empty
  // root.
  int port = nginx.new_port();
  int bare = nginx.new_port();
  std::string origin = "https://127.0.0.2:" + std::to_string(port);
  // Maps the top-level domain "test" to the registry on this server. Other endings have no entry,
  // which the lookup of example.zz relies on.
  files.write("www/rdap/dns.json", R"({"services":[[["test"],[")" + origin + R"(/registry/"]]]})");
  // The half day on top of 40 days keeps the count of whole days at 40 while the test runs. With
  // exactly 40 days, a moment's delay would leave 39.
  files.write(
      "www/registry/domain/example.test",
      json({{"events",
             {{{"eventAction", "expiration"},
               {"eventDate", kestrane::base::rfc3339(kestrane::base::now() + 40 * 24h + 12h)}}}}})
          .dump());
  // The tree runs from robots.txt to index.xml and on to a.xml and b.xml, which makes three
  // sitemap files and 3 + 4 = 7 links.
  files.write("www/robots.txt", "Sitemap: " + origin + "/index.xml\n");
  files.write("www/index.xml", "<sitemapindex><sitemap><loc>" + origin +
                                   "/a.xml</loc></sitemap><sitemap><loc>" + origin +
                                   "/b.xml</loc></sitemap></sitemapindex>");
  files.write("www/a.xml",
              "<urlset><url><loc>/1</loc></url><url><loc>/2</loc></url>"
              "<url><loc>/3</loc></url></urlset>");
  // The loc elements stand directly in urlset without a url around them, and they must be counted
  // too.
  files.write("www/b.xml", "<urlset><loc>/4</loc><loc>/5</loc><loc>/6</loc><loc>/7</loc></urlset>");
  std::filesystem::create_directories(files.path() / "empty");
  auto server = [&](int p, const std::string& root) {
    return "server {\n listen 127.0.0.2:" + std::to_string(p) + " ssl;\n ssl_certificate " +
           cert.cert + ";\n ssl_certificate_key " + cert.key + ";\n root " + root +
           ";\n location / { }\n}\n";
  };
  nginx.start(server(port, files.file("www")) + server(bare, files.file("empty")));
  const std::string allow = "--allow=127.0.0.2";

  auto banner =
      drive({"port", "127.0.0.2",
             R"({"port":)" + std::to_string(greeter.port()) + R"(,"banner":"ESMTP"})", allow});
  ASSERT_EQ(banner.size(), 1u);
  EXPECT_EQ(verdict(banner[0]), "ok||");
  auto mismatch =
      drive({"port", "127.0.0.2",
             R"({"port":)" + std::to_string(greeter.port()) + R"(,"banner":"SSH"})", allow});
  ASSERT_EQ(mismatch.size(), 1u);
  // The banner is quoted without its line ending, and a greeting that lacks the expected text is a
  // content failure.
  EXPECT_EQ(verdict(mismatch[0]), "down|content|banner \"220 mail.example ESMTP\"");

  auto ping = drive({"ping", "127.0.0.2", "{}", allow});
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(verdict(ping[0]), "ok||");
  EXPECT_EQ(ping[0]["extra"]["ping"]["received"], 3);

  std::string key_file = files.file("key");
  // The driver seals the password with the key file and prints the result. The same file goes to
  // the MySQL check through --key, because the sealed text can be opened only with that key.
  std::string seal_cmd = std::string(CHECK_DRIVER) + " seal " + key_file + " pw";
  std::unique_ptr<FILE, int (*)(FILE*)> seal_pipe(::popen(seal_cmd.c_str(), "r"), ::pclose);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, seal_pipe.get()), nullptr);
  std::string password_sealed(line);
  // Removes the newline that fgets keeps. A line of nothing but newlines becomes empty, since npos
  // + 1 wraps to 0.
  password_sealed.erase(password_sealed.find_last_not_of("\n") + 1);
  std::string mysql_params = R"({"port":)" + std::to_string(db.port()) +
                             R"(,"user":"monitor","password_sealed":")" + password_sealed + "\"}";
  auto mysql = drive({"mysql", "127.0.0.2", mysql_params, "--key=" + key_file, allow});
  ASSERT_EQ(mysql.size(), 1u);
  EXPECT_EQ(verdict(mysql[0]), "ok||");
  // No query was given, so this also pins the default one.
  EXPECT_EQ(mysql[0]["extra"], json::parse(R"({"query":"SELECT 1","rows":1})"));
  // The same user without a password: the server's own refusal must come through as a protocol
  // failure.
  auto denied = drive({"mysql", "127.0.0.2",
                       R"({"port":)" + std::to_string(db.port()) + R"(,"user":"monitor"})", allow});
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_TRUE(verdict(denied[0]).starts_with("down|protocol|Access denied")) << verdict(denied[0]);

  std::string boot = "--bootstrap=" + origin + "/rdap/dns.json";
  auto rdap = drive({"rdap", "example.test", "{}", boot, allow});
  ASSERT_EQ(rdap.size(), 1u);
  EXPECT_EQ(verdict(rdap[0]), "ok||");
  EXPECT_EQ(rdap[0]["extra"]["rdap"]["days_left"], 40);
  auto no_rdap = drive({"rdap", "example.zz", "{}", boot, allow});
  ASSERT_EQ(no_rdap.size(), 1u);
  // A registry without an entry is neither up nor down, so the status is "unknown" with no error
  // class and a text that says why.
  EXPECT_EQ(verdict(no_rdap[0]), "unknown||the .zz registry publishes no RDAP — nothing to check");

  auto sitemap = drive({"sitemap", "127.0.0.2:" + std::to_string(port), "{}", allow});
  ASSERT_EQ(sitemap.size(), 1u);
  EXPECT_EQ(sitemap[0]["extra"]["links"], 7);
  EXPECT_EQ(sitemap[0]["extra"]["sitemap_files"], 3);
  auto nothing = drive({"sitemap", "127.0.0.2:" + std::to_string(bare), "{}", allow});
  ASSERT_EQ(nothing.size(), 1u);
  // A site without robots.txt and sitemap still counts as ok, and the error field carries a note
  // instead of a failure.
  EXPECT_EQ(verdict(nothing[0]), "ok||no robots.txt; no sitemap");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
