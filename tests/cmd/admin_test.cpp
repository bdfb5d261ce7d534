// The administrative verbs run as an operator runs them: token init, user add and user passwd
// on a fresh state directory, checked through their outputs, exit statuses, file modes and the
// rows they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/password.hpp"
#include "cmd/run_binary.hpp"
#include "platform/crypto/crypto.hpp"
#include "store/frame/store.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::cmd {
namespace {

using testing::run;
namespace fs = std::filesystem;

// Holds a temporary directory and the path of a state directory inside it that is not created
// here, so the verbs have to make it. Tests run the binary first, then read what it stored through
// column and audits, which open the database files directly and bypass the program's own reading
// code.
class Admin : public ::testing::Test {
 protected:
  // Runs a query on one of the state's files, after the verb closed it.
  template <class T>
  std::vector<T> column(const std::string& file, const std::string& sql) {
    auto pool = platform::sqlite::Pool::open((fs::path(state_) / file).string());
    EXPECT_TRUE(pool) << pool.error().message();
    // The expectation above has already recorded the failure. Returning an empty list avoids using
    // a pool that is not there and lets the test go on to its own comparisons.
    if (!pool) return {};
    auto r = (*pool)->query(sql).template all<T>();
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : std::vector<T>{};
  }

  struct AuditRow {
    std::string actor, summary, subject_kind, data;
    std::int64_t subject_id = 0;
  };
  // Reads the audit events from history.db, a different file from the one with users and tokens.
  // Ordering by id puts the oldest first, so a[0] belongs to the first verb that left a record.
  std::vector<AuditRow> audits() {
    auto pool = platform::sqlite::Pool::open((fs::path(state_) / "history.db").string());
    EXPECT_TRUE(pool);
    if (!pool) return {};
    auto r = (*pool)
                 ->query(
                     "SELECT actor, summary, subject_kind, subject_id, data FROM events "
                     "WHERE kind = 'audit' ORDER BY id")
                 .all([](const platform::sqlite::Row& row) {
                   AuditRow a;
                   // The columns are taken by position, so this order must match the SELECT list.
                   row.scan(a.actor, a.summary, a.subject_kind, a.subject_id, a.data);
                   return a;
                 });
    EXPECT_TRUE(r);
    return r ? *r : std::vector<AuditRow>{};
  }

  // These three members are initialised in the order declared, each from the one before, so they
  // must not be rearranged.
  support::TempDir tmp_{"admin"};
  fs::path dir_ = tmp_.path();
  std::string state_ = (dir_ / "state").string();
};

TEST_F(Admin, TokenInitMintsAGlobalTokenShownOnce) {
  auto r = run({"token", "init", "-state", state_});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 47u) << r.out;  // the secret and a line break, nothing else
  // rfind with position 0 can match only at the very start, which makes it a prefix test; the
  // other rfind calls below work the same way.
  EXPECT_EQ(r.out.rfind("kt_", 0), 0u);
  EXPECT_EQ(r.out.back(), '\n');
  const std::string secret = r.out.substr(0, 46);
  // The bytes E2 80 A6 are the ellipsis character in UTF-8. The message is compared whole, so a
  // change of wording in the verb has to be made here too.
  EXPECT_EQ(r.err,
            "token #1 \"admin\", global read-write, shown once. Put it in "
            "~/.config/kestrane/cli.yaml (token: \xE2\x80\xA6) or KESTRANE_TOKEN.\n");
  // The secret belongs on standard output alone, so that it can be piped on while the explanation
  // goes to standard error.
  EXPECT_EQ(r.err.find(secret), std::string::npos);

  // The table keeps the SHA-256 of the secret in hex, not the secret. The hash covers the 46
  // characters without the line break, so secret must be cut before this comparison.
  EXPECT_EQ(column<std::string>("kestrane.db", "SELECT hash FROM tokens"),
            std::vector<std::string>{platform::sha256_hex(secret)});
  // Only the first 11 characters are stored readably: "kt_" and the eight after it.
  EXPECT_EQ(column<std::string>("kestrane.db",
                                "SELECT scope_kind || ' ' || scope_ref || ' ' || mode || ' ' || "
                                "label || ' ' || prefix FROM tokens"),
            std::vector<std::string>{"global [] rw admin " + secret.substr(0, 11)});

  auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].actor, "kestrane token init");
  EXPECT_EQ(a[0].summary, "token.create");
  EXPECT_EQ(a[0].subject_kind, "token");
  EXPECT_EQ(a[0].subject_id, 1);
  // Compared as parsed JSON, so the order of the keys in the stored text does not matter.
  EXPECT_EQ(nlohmann::json::parse(a[0].data),
            (nlohmann::json{{"label", "admin"}, {"scope", "global (rw)"}}));
  EXPECT_EQ(a[0].data.find(secret), std::string::npos);

  // Every file the verb made is the owner's alone.
  for (const auto& e : fs::recursive_directory_iterator(state_)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask 077 covers the group and other bits, which must all be clear. The walk also yields
    // directories below state_, but not state_ itself.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }

  // It can be run again: a second token, with the label asked for.
  auto again = run({"token", "init", "-state", state_, "-label", "ci"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out, r.out);
  EXPECT_EQ(again.err.rfind("token #2 \"ci\", global read-write", 0), 0u) << again.err;
  EXPECT_EQ(column<std::int64_t>("kestrane.db", "SELECT count(*) FROM tokens"),
            std::vector<std::int64_t>{2});
}

// Tells the two failure statuses apart: 2 for a command line that cannot be understood, 1 for a
// run that fails afterwards. Standard output stays empty each time, so a script capturing the
// token never picks up an error text.
TEST_F(Admin, TokenInitFailures) {
  auto bad_flag = run({"token", "init", "-nope"});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.out, "");

  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the binary reads it.
  std::ofstream(dir_ / "bad.yaml") << "no_such_key: 1\n";
  auto bad_config = run({"token", "init", "-config", (dir_ / "bad.yaml").string()});
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_EQ(bad_config.out, "");
  EXPECT_NE(bad_config.err.find("no_such_key"), std::string::npos) << bad_config.err;

  // A state directory that cannot be made.
  std::ofstream(dir_ / "file") << "x";
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with; removing permissions would not stop root.
  auto bad_state = run({"token", "init", "-state", (dir_ / "file" / "db").string()});
  EXPECT_EQ(bad_state.status, 1);
  EXPECT_EQ(bad_state.out, "");
  EXPECT_NE(bad_state.err.find("store: "), std::string::npos) << bad_state.err;
}

// No -state flag is passed, so the database can only turn up in this directory if the verb took
// the path from the file.
TEST_F(Admin, TokenInitReadsTheStateFromTheConfiguration) {
  const std::string state = (dir_ / "from-config").string();
  std::ofstream(dir_ / "k.yaml") << "state: " << state << "\n";
  auto r = run({"token", "init", "-config", (dir_ / "k.yaml").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(fs::path(state) / "kestrane.db"));
}

// One story on one account, in which each step builds on the state the previous one left. The
// audit rows at the end are counted over all of it, so adding a verb that succeeds changes that
// count.
TEST_F(Admin, UserAddAndPasswd) {
  // The flag may come before or after the login.
  auto add = run({"user", "add", "-state", state_, "-password", "first-secret", " Alice "});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(add.err, "user \"Alice\" created, global admin\n");

  auto users = column<std::string>(
      "kestrane.db", "SELECT login || ' ' || role || ' ' || scope_kind || ' ' || mode FROM users");
  EXPECT_EQ(users, std::vector<std::string>{"Alice admin global rw"});
  auto hash = column<std::string>("kestrane.db", "SELECT password_hash FROM users");
  ASSERT_EQ(hash.size(), 1u);
  // The hash text names its own parameters: Argon2id version 19 with 65536 KiB (64 MiB) of memory,
  // two passes and two lanes. Cheaper settings would fail here even though the password still
  // verified.
  EXPECT_EQ(hash[0].rfind("$argon2id$v=19$m=65536,t=2,p=2$", 0), 0u);
  EXPECT_TRUE(auth::VerifyPassword(hash[0], "first-secret"));

  // Logins are unique regardless of case, so ALICE collides with Alice. The error repeats the
  // login as typed, not as stored.
  auto dup = run({"user", "add", "ALICE", "-state", state_}, "", {"KESTRANE_PASSWORD=whatever1"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.err, "user ALICE: conflict\n");

  // The login in capitals finds the account; a line piped in is the password.
  auto pw = run({"user", "passwd", "ALICE", "-state", state_}, "second-secret\nrest");
  ASSERT_EQ(pw.status, 0) << pw.err;
  // The prompt is written to standard error even when the input is piped, and runs straight into
  // the result because nothing echoes a line break.
  EXPECT_EQ(pw.err, "new password: password of \"Alice\" replaced\n");
  hash = column<std::string>("kestrane.db", "SELECT password_hash FROM users");
  ASSERT_EQ(hash.size(), 1u);
  EXPECT_TRUE(auth::VerifyPassword(hash[0], "second-secret"));
  EXPECT_FALSE(auth::VerifyPassword(hash[0], "first-secret"));

  auto env =
      run({"user", "passwd", "-state", state_, "alice"}, "", {"KESTRANE_PASSWORD=third-secret"});
  ASSERT_EQ(env.status, 0) << env.err;
  // With the password in the environment there is no prompt, unlike in the piped run above.
  EXPECT_EQ(env.err, "password of \"Alice\" replaced\n");

  auto missing = run({"user", "passwd", "bob", "-state", state_, "-password", "long-enough"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "user bob: not found\n");

  auto a = audits();
  // Five verbs ran but only three succeeded, the creation and two password changes. The conflict
  // and the unknown login leave no audit row.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].actor, "kestrane user add");
  EXPECT_EQ(a[0].summary, "user.create");
  EXPECT_EQ(a[0].subject_kind, "user");
  EXPECT_EQ(a[0].subject_id, 1);
  EXPECT_EQ(a[0].data, R"({"login":"Alice"})");
  // The record carries the stored spelling Alice although the command line said ALICE.
  EXPECT_EQ(a[1].actor, "kestrane user passwd");
  EXPECT_EQ(a[1].summary, "user.passwd");
  EXPECT_EQ(a[1].data, R"({"login":"Alice"})");
  for (const auto& row : a) {
    for (std::string_view pw_text : {"first-secret", "second-secret", "third-secret"}) {
      EXPECT_EQ(row.data.find(pw_text), std::string::npos);
    }
  }
}

TEST_F(Admin, UserVerbRefusals) {
  // One refused command line, with what it reads on standard input, its extra environment, and the
  // exact status and error text expected.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::string add_usage = "usage: kestrane user add <login> [-password \xE2\x80\xA6]\n";
  const std::string passwd_usage = "usage: kestrane user passwd <login> [-password \xE2\x80\xA6]\n";
  // The usage errors come first, then the passwords. "seven77" has seven characters, one too few.
  // "  short " has eight with its spaces but is refused, so the ends are trimmed before counting.
  // A piped line does not help user add, which wants a flag or the variable, while user passwd
  // reads it. The passwd rows name an account that does not exist and still get the password
  // error, so the password is judged before the lookup.
  for (const auto& c : std::vector<Case>{
           {{"user", "add"}, "", {}, 2, add_usage},
           {{"user", "add", "a", "b", "-password", "long-enough"}, "", {}, 2, add_usage},
           {{"user", "add", "a", "-password"}, "", {}, 2, add_usage},
           {{"user", "add", "a", "-bogus", "x"}, "", {}, 2, add_usage},
           {{"user", "passwd"}, "", {}, 2, passwd_usage},
           {{"user", "passwd", "a", "b"}, "", {}, 2, passwd_usage},
           {{"user", "add", "alice", "-state", "STATE"},
            "",
            {"KESTRANE_PASSWORD=seven77"},
            2,
            "a password is at least 8 characters\n"},
           {{"user", "add", "alice", "-state", "STATE", "-password", "short"},
            "",
            {},
            2,
            "a password is at least 8 characters\n"},
           {{"user", "add", "alice", "-state", "STATE"},
            "",
            {},
            2,
            "no terminal to ask on: pass -password or set KESTRANE_PASSWORD\n"},
           {{"user", "add", "alice", "-state", "STATE"},
            "long enough password\n",
            {},
            2,
            "no terminal to ask on: pass -password or set KESTRANE_PASSWORD\n"},
           {{"user", "passwd", "alice", "-state", "STATE"},
            "",
            {},
            2,
            "new password: a password is at least 8 characters\n"},
           {{"user", "passwd", "alice", "-state", "STATE"},
            "  short \n",
            {},
            2,
            "new password: a password is at least 8 characters\n"},
       }) {
    std::vector<std::string> args = c.args;
    // STATE is a placeholder in the table for this test's own directory, filled in on a copy
    // because the cases are const.
    for (auto& a : args) {
      if (a == "STATE") a = state_;
    }
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args, c.input, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A refused password never opens, let alone creates, the state directory.
  EXPECT_FALSE(fs::exists(state_));

  // From here the passwords are long enough, so the runs get as far as the rules for logins, and
  // those refusals end with status 1 instead of 2.
  auto at = run({"user", "add", "a@b.example", "-state", state_, "-password", "long-enough"});
  EXPECT_EQ(at.status, 1);
  EXPECT_EQ(at.err,
            "user: a login is not an email address \xE2\x80\x94 email is a separate field\n");

  // The rule of names holds for the verb as for the API (no argument carries a NUL).
  const std::string control =
      "user: login: must not hold control characters (a newline, a tab, NUL)\n";
  // Beyond the newline and the tab, 7F is DEL and C2 85 is U+0085, a control character outside
  // ASCII that a test of single low bytes would miss. FF can never occur in UTF-8, so it gets the
  // encoding error instead.
  for (const auto& [login, err] : std::vector<std::pair<std::string, std::string>>{
           {"eve\nadmin", control},
           {"eve\tx", control},
           {"eve\x7f", control},
           {"eve\xc2\x85"
            "x",
            control},
           {"eve\xff", "user: login: must be valid UTF-8\n"},
       }) {
    SCOPED_TRACE(login);
    auto r = run({"user", "add", login, "-state", state_, "-password", "long-enough"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  // column also expects its query to succeed, so the database and its users table must exist by
  // now: a refused login, unlike a refused password, does open the state, but it leaves no row.
  EXPECT_TRUE(column<std::string>("kestrane.db", "SELECT login FROM users").empty());
}

}  // namespace
}  // namespace kestrane::cmd
