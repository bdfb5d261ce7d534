// The console over a real store in a temporary directory and an engine that never starts: the
// repository's templates and a small static tree in memory, a clock the test moves, accounts
// with real (cheap) password hashes, and requests sent through the console's router.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/password.hpp"
#include "auth/sessions.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/embedded/embedded.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "secrets/key.hpp"
#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/sites.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"
#include "ui/services.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

// Reaches the console's private state: the sign-in maps without a password step (each costs
// an Argon2id run) and the template function map.
class UITestPeer {
 public:
  static std::string pending(UI& ui, const store::User& u, base::Time t) {
    return ui.addPending(u, t).value_or("");
  }
  static std::size_t pendingCount(UI& ui) {
    std::lock_guard lock(ui.pmu_);
    return ui.pending_.size();
  }
  static std::size_t resetCount(UI& ui) {
    std::lock_guard lock(ui.pmu_);
    return ui.resets_ ? ui.resets_->size() : 0;
  }
  static std::size_t signinCount(UI& ui) {
    std::lock_guard lock(ui.pmu_);
    return ui.signin_ ? ui.signin_->size() : 0;
  }
  // Sign-in attempts waiting for their check, in the lane of clean or of failing addresses.
  static std::size_t signinsWaiting(UI& ui, bool failing) { return ui.signins_->Waiting(failing); }
  static platform::tmpl::FuncMap funcs(const UI& ui) { return ui.funcs(); }
  // The sign-in page rendered whole, as every visitor got it before it was prepared.
  static void wholeSignin(UI& ui, http::ResponseWriter& w, const http::Request& r,
                          const std::string& next, bool nousers) {
    ui.loginForm(w, r, "", nlohmann::json{{"next", next}, {"nousers", nousers}});
  }
  // A table's service lines as the services page draws them, and one line run whole through
  // its template.
  static std::string svcLines(UI& ui, std::vector<svcRow> rows, svcWords& words) {
    return ui.svcLines(rows, words);
  }
  static std::string svcLineWhole(UI& ui, svcRow row, svcWords& words) {
    const auto set = ui.tmpl_.find("services");
    if (set == ui.tmpl_.end()) return "no services templates";
    auto out = set->second.render("svc-row", svcRowData(std::move(row), words));
    return out ? *out : "render: " + out.error().message();
  }
  static std::size_t preparedLines(UI& ui) {
    std::lock_guard lock(ui.svcMu_);
    std::size_t n = 0;
    for (const auto& [shape, line] : ui.svcShapes_) n += line ? 1 : 0;
    return n;
  }
  // The sign-in pages prepared so far (shapes that had to be rendered whole not counted).
  static std::size_t preparedSignins(UI& ui) {
    std::lock_guard lock(ui.signinMu_);
    std::size_t n = 0;
    for (const auto& [shape, page] : ui.signinPages_) n += page ? 1 : 0;
    return n;
  }
};

}  // namespace kestrane::ui

namespace kestrane::ui::testing {

namespace http = platform::http;

// The repository's templates, read from the source tree, into a memory tree.
inline void add_templates(platform::embedded::MemoryTree& tree) {
  const std::filesystem::path dir = std::filesystem::path(KESTRANE_SOURCE_DIR) / "templates";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    tree.add("templates/" + e.path().filename().string(), text.str());
  }
}

// Form fields as a browser posts them: every byte but letters, digits, "-", "_" and "."
// percent-encoded.
inline std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
  }
  return out;
}

struct Reply {
  int code = 0;
  std::string body;
  http::Headers headers;
  std::string header(std::string_view name) const { return std::string(headers.get(name)); }
};

class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = support::open_store(tmp_.path() / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    cfg.state = (tmp_.path() / "state").string();
    auto k = secrets::New(std::string(32, 'k'));
    ASSERT_TRUE(k);
    key = std::make_shared<const secrets::Key>(*k);
    eng = std::make_unique<engine::Engine>(cfg, *st, nullptr, key, &log);
    sessions = auth::NewSessions(*st, std::chrono::hours(336), false, "kestrane_session");
    add_templates(tree);
    tree.add("static/core.js", "// core\n");
    tree.add("static/style.css", "body{}\n");
    tree.add("static/logo.webp", "RIFF0123456789abcdefWEBP");
    tree.add("static/img/mark.svg", "<svg/>");
    extraTree(tree);
    auto built = New(*eng, *sessions, log, "1.2.3+abc", tree);
    ASSERT_TRUE(built) << built.error().message();
    ui = std::move(*built);
    ui->Now = clock.clock();
  }
  void TearDown() override {
    ui.reset();
    eng.reset();
    if (st) (void)st->Close();
  }
  // Lets a suite add files before the console is built.
  virtual void extraTree(platform::embedded::MemoryTree&) {}

  // A new account with a real Argon2id hash of the password at the library's smallest cost.
  // Verification reads the cost from the hash, so the console signs it in as it would with
  // the service's own hash, without 64 MiB and tens of milliseconds of CPU for every account
  // and sign-in of the suites (the service's parameters are tested with the hashing itself).
  store::User account(const std::string& login, const store::Scope& scope,
                      const std::string& password = "correct horse 9") {
    const std::string salt = (login + "-salt-of-sixteen").substr(0, 16);
    char hash[160] = {};
    EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(),
                                    salt.size(), 32, hash, sizeof hash),
              ARGON2_OK);
    EXPECT_TRUE(auth::VerifyPassword(hash, password)) << hash;
    store::User u;
    u.Login = login;
    u.Scope = scope;
    auto made = store::CreateUser(*st, store::Global(), u, hash, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::User{});
  }

  // The Cookie header of a fresh session of the account.
  std::string session(const store::User& u) {
    http::Recorder rec;
    EXPECT_TRUE(sessions->Login(rec, u, clock.now()));
    const std::string set(rec.headers().get("Set-Cookie"));
    return set.substr(0, set.find(';'));
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply call(const std::string& method, const std::string& target, Headers headers = {},
             std::string body = "", std::uint16_t port = 40000) {
    http::Request r(method, target);
    r.headers().set("Host", "console.test");
    for (auto& [k, v] : headers) r.headers().set(k, v);
    if (!body.empty()) r.headers().set("Content-Type", "application/x-www-form-urlencoded");
    r.set_body(std::move(body));
    r.set_client("192.0.2.7", port);
    http::Recorder rec;
    ui->router().serve(r, rec);
    rec.settle();
    return Reply{rec.code(), rec.body(), rec.headers()};
  }
  Reply get(const std::string& target, Headers headers = {}) {
    return call("GET", target, std::move(headers));
  }

  // Stores the alert rule of one scope.
  void rule(const std::string& kind, std::int64_t ref,
            std::optional<std::vector<std::int64_t>> channels, store::ImportanceMap imp = {}) {
    store::AlertRule r;
    r.ScopeKind = kind;
    r.ScopeRef = ref;
    r.Channels = std::move(channels);
    r.Importance = std::move(imp);
    auto put = store::PutAlertRule(*st, store::Global(), r, clock.now());
    ASSERT_TRUE(put) << put.error().message();
  }

  // A machine, put in a group when one is given.
  std::int64_t host(const std::string& name, std::int64_t group = 0) {
    store::Host h;
    h.Name = name;
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    const std::int64_t id = put ? put->host.ID : 0;
    if (id != 0 && group != 0) {
      EXPECT_TRUE(store::SetHostGroup(*st, store::Global(), id, group));
    }
    return id;
  }
  std::int64_t group(const std::string& name, int rank = 0) {
    store::HostGroup g;
    g.Name = name;
    g.Rank = rank;
    auto put = store::PutHostGroup(*st, store::Global(), g, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->group.ID : 0;
  }
  // A site added by hand, on no machine.
  std::int64_t site(const std::string& domain) {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, "", "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }

  bool logged(const std::string& text) { return logCount(text) > 0; }
  // How many lines of the log hold every one of the texts.
  std::size_t logCount(const std::string& text, const std::string& also = "") {
    std::lock_guard lock(logMu_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos && l.find(also) != std::string::npos) ++n;
    }
    return n;
  }

  support::TempDir tmp_{"ui"};
  // Near the wall clock: the session manager reads anti-forgery tokens at the store's time.
  support::TestClock clock{support::unix_time(base::to_unix(base::now()))};
  config::Config cfg;
  std::unique_ptr<store::Store> st;
  std::shared_ptr<const secrets::Key> key;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<auth::Sessions> sessions;
  platform::embedded::MemoryTree tree;
  std::unique_ptr<UI> ui;

 private:
  std::mutex logMu_;
  std::vector<std::string> lines_;

 protected:
  base::Logger log{[this](std::string_view line) {
    std::lock_guard lock(logMu_);
    lines_.emplace_back(line);
  }};
};

// The console with a signed-in read-write administrator.
class AdminUITest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    if (HasFatalFailure()) return;
    admin = account("admin", store::Global());
    cookie = session(admin);
  }
  // A page as the administrator, or as the session given.
  Reply page(const std::string& target, const std::string& as = "") {
    return get(target, {{"Cookie", as.empty() ? cookie : as}});
  }
  store::User admin;
  std::string cookie;
};

}  // namespace kestrane::ui::testing
