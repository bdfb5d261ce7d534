/*
 * Turns the program's arguments into one verb and an exit status. run takes the leading global
 * flags, then goes by the first remaining word: serve, token init and the user verbs have
 * functions of their own, the client's verbs go to runClient, and anything else prints the usage
 * and returns 2. Version details go to standard output, usage and help to standard error. The
 * verbs are spelled out in is_client_verb, in usage_text and in the table of flags_text, so adding
 * one means touching all three.
 */
#include "cmd/entry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "cmd/admin.hpp"
#include "cmd/build_info.hpp"
#include "cmd/client.hpp"
#include "cmd/flags.hpp"
#include "cmd/verbs.hpp"

namespace kestrane::cmd {

namespace {

// Pads the verb to 13 columns so the descriptions line up. The longest verb in use, "user passwd",
// has 11 characters; one above 13 would push its description out of the column.
std::string verb_line(std::string_view verb, std::string_view what) {
  return fmt::format("  {:<13}{}\n", verb, what);
}

// Puts together compiler, system and architecture from predefined macros, in the form "gcc
// <version> linux/amd64". Everything is fixed at compile time, so it describes the build and not
// the machine it runs on.
std::string toolchain() {
#if defined(__clang__)
  // Clang has to be tested before GCC because it defines __GNUC__ as well.
  std::string tool = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string tool = "gcc " __VERSION__;
#else
  std::string tool = "c++";
#endif
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string arch = "riscv64";
#else
  std::string arch = "unknown";
#endif
#if defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
  return tool + " " + os + "/" + arch;
}

void print_usage() {
  std::string text = usage_text();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// "token" is left out because run deals with it earlier: token init does not go to the client,
// while the other token verbs do.
bool is_client_verb(std::string_view v) {
  for (std::string_view c : {"status", "hosts", "sites", "monitors", "incidents", "events",
                             "results", "channels", "windows", "customers", "import", "export"}) {
    if (v == c) return true;
  }
  return false;
}

}  // namespace

std::string_view version() { return build_info::kVersion; }
std::string_view commit() { return build_info::kCommit; }
std::string_view built() { return build_info::kBuilt; }

std::string usage_text() {
  std::string t = "usage: kestrane [-version] <verb> [args]\n\n";
  t += verb_line("serve", "run the service (-config file, -state dir, -t)");
  t += verb_line("token init", "mint the first admin token, on the server (-state dir)");
  t += verb_line("user add", "create a local account for the interface, on the server");
  t += verb_line("user passwd", "replace an account's password, on the server");
  t += "\n";
  t += verb_line("status", "what is wrong now");
  t += verb_line("hosts", "list | add | show | rm");
  t += verb_line("sites", "list | add | show | mv | pause | resume | rm");
  t += verb_line("monitors", "list | add | show | pause | resume | rm");
  t += verb_line("incidents",
                 "open incidents (--all, --site, --host, --ack id --note \xE2\x80\xA6)");
  t += verb_line("events", "recent events (--kind, --since, --limit)");
  t += verb_line("results", "<target-id> (--since -1h, --limit n)");
  t += verb_line("channels", "list | add | test | rm");
  t += verb_line("windows", "list | add | close");
  t += verb_line("customers", "list | add | identity | show");
  t += verb_line("token", "list | create | revoke");
  t += verb_line("import", "apply an inventory file (- for stdin)");
  t += verb_line("export", "write the inventory as YAML");
  t += "\n";
  t += "The verbs other than serve are a thin client of the service's API\n";
  t += "(/api/v1/). Server URL and token come from ~/.config/kestrane/cli.yaml\n";
  t += "(server:, token:) or KESTRANE_SERVER / KESTRANE_TOKEN; --json prints the\n";
  t += "API's answer as is.\n";
  return t;
}

// Joins the help of each pair in the table, in table order. An empty second entry marks a verb
// without sub-verbs.
std::string flags_text() {
  // Every client verb and sub-verb, as its own -h prints it.
  static constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"status", ""},
      {"hosts", "list"},
      {"hosts", "add"},
      {"hosts", "show"},
      {"hosts", "rm"},
      {"sites", "list"},
      {"sites", "add"},
      {"sites", "show"},
      {"sites", "mv"},
      {"sites", "pause"},
      {"sites", "resume"},
      {"sites", "rm"},
      {"monitors", "list"},
      {"monitors", "add"},
      {"monitors", "show"},
      {"monitors", "pause"},
      {"monitors", "resume"},
      {"monitors", "rm"},
      {"incidents", ""},
      {"events", ""},
      {"results", ""},
      {"channels", "list"},
      {"channels", "add"},
      {"channels", "test"},
      {"channels", "rm"},
      {"windows", "list"},
      {"windows", "add"},
      {"windows", "close"},
      {"customers", "list"},
      {"customers", "add"},
      {"customers", "identity"},
      {"customers", "show"},
      {"token", "list"},
      {"token", "create"},
      {"token", "revoke"},
      {"import", ""},
      {"export", ""},
  };
  std::string t = "Each verb, with its flags (the same as <verb> [sub] -h prints):\n\n";
  for (const auto& [verb, sub] : kVerbs) t += client::helpText(verb, sub);
  return t;
}

int run(std::span<const std::string> args) {
  FlagSet fs("kestrane");
  bool* show_version = fs.bool_flag("version", false, "print version information and exit");
  fs.set_usage(print_usage);
  // Parsing stops at the first word that is not a flag, so in "hosts add web1 -tags x" the -tags
  // is left for the verb to read.
  auto rest = fs.parse_leading(args);
  // Nothing is printed here because the flag set has already written its message or usage. A
  // request for help arrives as an error too, but counts as success.
  if (!rest) return is_help(rest.error()) ? 0 : 2;

  // Tested before the verb, so "-version hosts list" prints the version and runs nothing.
  if (*show_version) {
    fmt::print("kestrane {}\n", version());
    fmt::print("  commit  {}\n", commit());
    fmt::print("  built   {}\n", built());
    fmt::print("  {:<8}{}\n", "c++", toolchain());
    return 0;
  }
  if (rest->empty()) {
    print_usage();
    return 2;
  }

  const std::string& verb = (*rest)[0];
  // A view into the vector held by rest, which must therefore outlive the verb's call.
  std::span<const std::string> after = std::span<const std::string>(*rest).subspan(1);
  // The two dashed forms get this far only after "--", since parse_leading answers them itself
  // otherwise. Only the plain word "help" adds the flags of every verb.
  if (verb == "help" || verb == "-h" || verb == "--help") {
    print_usage();
    if (verb == "help") fmt::print(stderr, "\n{}", flags_text());
    return 0;
  }
  if (verb == "serve") return serve(after);
  if (verb == "token") {
    if (!after.empty() && after[0] == "init") return tokenInit(after.subspan(1));
    // A bare "token" lands here as well, with an empty argument list.
    return runClient(verb, after);
  }
  if (verb == "user") {
    if (!after.empty() && after[0] == "add") return userAdd(after.subspan(1));
    if (!after.empty() && after[0] == "passwd") return userPasswd(after.subspan(1));
    fmt::print(stderr, "usage: kestrane user add|passwd <login>\n");
    return 2;
  }
  if (is_client_verb(verb)) return runClient(verb, after);
  print_usage();
  return 2;
}

int run(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(args);
}

}  // namespace kestrane::cmd
