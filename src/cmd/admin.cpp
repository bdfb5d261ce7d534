#include "cmd/admin.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <nlohmann/json.hpp>

#include "auth/password.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cmd/flags.hpp"
#include "config/config.hpp"
#include "store/access/audit.hpp"
#include "store/access/tokens.hpp"
#include "store/access/users.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::cmd {

namespace {

constexpr std::string_view kDefaultConfig = "/etc/kestrane/kestrane.yaml";
constexpr std::size_t kMinPassword = 8;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The change a verb made stands without its audit event, so a failed one is only reported.
void audited(const base::Result<void>& r) {
  if (!r) say("audit: " + r.error().message() + "\n");
}

// Closes the store on every way out of a verb.
class OpenStore {
 public:
  explicit OpenStore(std::unique_ptr<store::Store> s) : s_(std::move(s)) {}
  ~OpenStore() {
    // The verb's outcome is settled by now; SQLite recovers a file left open at its next open.
    if (s_) (void)s_->Close();
  }
  store::Store& operator*() { return *s_; }

 private:
  std::unique_ptr<store::Store> s_;
};

// The terminal settings to put back if a signal ends the process while echo is off.
termios g_echo_saved{};

// Restores echo, then lets the signal end the process as it would have (tcsetattr, signal and
// raise are safe to call from a handler).
extern "C" void restore_echo_and_die(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_echo_saved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns the terminal's echo off for as long as it lives, when standard input is a terminal.
// Ctrl-C at the prompt must not leave the person's shell without echo.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    g_echo_saved = saved_;
    struct sigaction sa {};
    sa.sa_handler = restore_echo_and_die;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &sa, &previous_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) restore_handlers();
  }
  ~NoEcho() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    restore_handlers();
    say("\n");  // the typed line break was not echoed either
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  void restore_handlers() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool active_ = false;
};

// Standard input can be examined and is not a character device: there is nobody to ask.
bool stdin_known_not_terminal() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

struct PasswordFlags {
  std::string* config;
  std::string* state;
  std::string* password;
};

PasswordFlags password_flags(FlagSet& fs) {
  return PasswordFlags{
      fs.string_flag("config", kDefaultConfig, "configuration file"),
      fs.string_flag("state", "", "state directory (overrides the configuration's)"),
      fs.string_flag("password", "", "the password (KESTRANE_PASSWORD, or prompted)"),
  };
}

// The password from the flag, else the environment, else the terminal. Empty when none was
// given or read.
std::string given_password(const std::string& flag) {
  if (!flag.empty()) return flag;
  const char* env = std::getenv("KESTRANE_PASSWORD");
  if (env != nullptr && *env != '\0') return env;
  return "";
}

std::string ask(std::string_view prompt) {
  say(prompt);
  return readLine().text;
}

}  // namespace

base::Result<std::unique_ptr<store::Store>> openState(const std::string& config_path,
                                                      const std::string& state_dir) {
  std::string dir = state_dir;
  if (dir.empty()) {
    auto cfg = config::Load(config_path);
    if (!cfg) return base::fail(cfg.error().error());
    dir = cfg->state;
  }
  // Keys, hashes and digests live in these files: nobody but the owner reads them.
  ::umask(077);
  return store::Open(dir);
}

Line readLine() {
  Line line;
  NoEcho quiet;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      line.err = base::Error::msg(std::strerror(errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    line.text += c;
  }
  line.text = std::string(base::trim(line.text));
  return line;
}

int tokenInit(std::span<const std::string> args) {
  FlagSet fs("token init");
  std::string* config = fs.string_flag("config", kDefaultConfig, "configuration file");
  std::string* state =
      fs.string_flag("state", "", "state directory (overrides the configuration's)");
  std::string* label = fs.string_flag("label", "admin", "the token's label");
  auto rest = fs.parse_leading(args);
  if (!rest) return is_help(rest.error()) ? 0 : 2;

  auto opened = openState(*config, *state);
  if (!opened) {
    say(opened.error().message() + "\n");
    return 1;
  }
  OpenStore st(std::move(*opened));

  const base::Time now = base::now();
  store::Token t;
  t.Label = *label;
  t.Scope = store::Global();
  auto made = store::CreateToken(*st, store::Global(), t, now);
  if (!made) {
    say(made.error().message() + "\n");
    return 1;
  }
  const store::Token& tok = made->token;
  audited(store::Audit(*st, "kestrane token init", "token.create", "token", tok.ID,
                       {{"label", tok.Label}, {"scope", tok.Scope.String()}}, now));

  const std::string secret = made->secret + "\n";
  std::fwrite(secret.data(), 1, secret.size(), stdout);
  std::fflush(stdout);
  say(fmt::format(
      "token #{} {}, global read-write, shown once. Put it in ~/.config/kestrane/cli.yaml "
      "(token: \xE2\x80\xA6) or KESTRANE_TOKEN.\n",
      tok.ID, base::quote(tok.Label)));
  return 0;
}

namespace {

// The Argon2id hash of an acceptable new password, or the exit status after saying why not.
std::expected<std::string, int> hash_new_password(const std::string& password) {
  if (password.size() < kMinPassword) {
    say("a password is at least 8 characters\n");
    return std::unexpected(2);
  }
  auto hash = auth::HashPassword(password);
  if (!hash) {
    say(hash.error().message() + "\n");
    return std::unexpected(1);
  }
  return std::move(*hash);
}

}  // namespace

int userAdd(std::span<const std::string> args) {
  constexpr std::string_view kUsage = "usage: kestrane user add <login> [-password \xE2\x80\xA6]\n";
  FlagSet fs("user add");
  const PasswordFlags f = password_flags(fs);
  fs.set_output([](std::string_view) {});
  auto rest = parse(fs, args);
  if (!rest && is_help(rest.error())) {
    fmt::print("{}{}", kUsage, fs.defaults_text());
    return 0;
  }
  if (!rest || rest->size() != 1) {
    say(kUsage);
    return 2;
  }
  const std::string& login = (*rest)[0];

  std::string password = given_password(*f.password);
  if (password.empty()) {
    if (stdin_known_not_terminal()) {
      say("no terminal to ask on: pass -password or set KESTRANE_PASSWORD\n");
      return 2;
    }
    password = ask("password: ");
  }
  auto hash = hash_new_password(password);
  if (!hash) return hash.error();

  auto opened = openState(*f.config, *f.state);
  if (!opened) {
    say(opened.error().message() + "\n");
    return 1;
  }
  OpenStore st(std::move(*opened));

  const base::Time now = base::now();
  store::User u;
  u.Login = login;
  u.Scope = store::Global();
  auto made = store::CreateUser(*st, store::Global(), u, *hash, now);
  if (!made) {
    say(made.error().message() + "\n");
    return 1;
  }
  audited(store::Audit(*st, "kestrane user add", "user.create", "user", made->ID,
                       {{"login", made->Login}}, now));
  say(fmt::format("user {} created, global admin\n", base::quote(made->Login)));
  return 0;
}

int userPasswd(std::span<const std::string> args) {
  constexpr std::string_view kUsage =
      "usage: kestrane user passwd <login> [-password \xE2\x80\xA6]\n";
  FlagSet fs("user passwd");
  const PasswordFlags f = password_flags(fs);
  fs.set_output([](std::string_view) {});
  auto rest = parse(fs, args);
  if (!rest && is_help(rest.error())) {
    fmt::print("{}{}", kUsage, fs.defaults_text());
    return 0;
  }
  if (!rest || rest->size() != 1) {
    say(kUsage);
    return 2;
  }
  const std::string& login = (*rest)[0];

  // A line piped in is taken as the password: this verb also serves scripted recovery.
  std::string password = given_password(*f.password);
  if (password.empty()) password = ask("new password: ");
  auto hash = hash_new_password(password);
  if (!hash) return hash.error();

  auto opened = openState(*f.config, *f.state);
  if (!opened) {
    say(opened.error().message() + "\n");
    return 1;
  }
  OpenStore st(std::move(*opened));

  auto creds = store::UserCredentials(*st, login);
  if (!creds) {
    say(creds.error().message() + "\n");
    return 1;
  }
  const store::User& u = creds->user;
  if (auto set = store::SetPassword(*st, u.ID, *hash); !set) {
    say(set.error().message() + "\n");
    return 1;
  }
  audited(store::Audit(*st, "kestrane user passwd", "user.passwd", "user", u.ID,
                       {{"login", u.Login}}, base::now()));
  say(fmt::format("password of {} replaced\n", base::quote(u.Login)));
  return 0;
}

}  // namespace kestrane::cmd
