/*
 * Carries the command-line verbs that talk to the HTTP service, from settings to printed output.
 * runClient builds a Cli through newCLI, then either answers a help request or dispatches the
 * verb, whose requests go through Cli::call. Results travel back as Done: the kind inside a
 * Failure tells runClient whether a message is still owed or the answer has already been printed.
 * Help takes the same dispatch path with helping set, which makes call refuse before it sends
 * anything. The rest is what verbs build on: table and time text, JSON handled as raw text, URL
 * escaping, and a Reader that remembers its first decoding error until check is called.
 */
#include "cmd/client.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cmd/verbs.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/idna.hpp"
#include "platform/url/url.hpp"

namespace kestrane::cmd {

int runClient(std::string_view verb, std::span<const std::string> args) {
  return client::runClient(verb, args, client::Io::process());
}

}  // namespace kestrane::cmd

namespace kestrane::cmd::client {

namespace {

constexpr std::string_view kDefaultServer = "http://127.0.0.1:17460";
constexpr std::string_view kNoToken =
    "no token: set KESTRANE_TOKEN or token: in ~/.config/kestrane/cli.yaml (mint one with "
    "`kestrane token init` on the server)";
constexpr auto kExchangeLimit = std::chrono::seconds(60);
// Counts redirects followed, not requests sent: a chain may make eleven requests, and a redirect
// in the eleventh answer is the one refused.
constexpr int kMaxRedirects = 10;
// An answer or standard input larger than this is refused rather than held.
constexpr size_t kMaxBody = size_t{64} << 20;
// Answers nested deeper than this are not decoded (the decoder and printers recurse).
constexpr size_t kMaxDepth = 256;

// Flushed on each write, so that pieces sent to standard output and standard error keep their
// order when both reach the same terminal.
void write_fd(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Reads until end of input. The size is tested before the append, so input over the limit is
// refused whole instead of being cut short, and a read interrupted by a signal is simply tried
// again.
base::Result<std::string> read_all_stdin() {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) return all;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("read /dev/stdin: " + base::errno_text(errno));
    }
    if (all.size() + static_cast<size_t>(n) > kMaxBody) {
      return base::fail("read /dev/stdin: more than 64 MiB");
    }
    all.append(buf, static_cast<size_t>(n));
  }
}

// "Get", "Post": the method as the error texts write it.
std::string method_word(std::string_view method) {
  std::string w = base::to_lower(method);
  // Plain ASCII arithmetic, so the method has to begin with a letter: "DELETE" becomes "delete"
  // and then "Delete".
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// 300 and 304 are left out on purpose of the loop in call: they are not followed, and its status
// check turns them into refusals.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme, host and port a URL reaches (a port written out or left to the scheme alike).
std::string origin_of(const platform::url::URL& u) {
  return u.scheme + " " + u.host + " " + std::to_string(u.port_number());
}

// A JSON parser's complaint without the library's "[json.exception.parse_error.101] " tag.
std::string json_complaint(const JSON::exception& e) {
  std::string what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.") && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return what;
}

// Counts code points, not bytes or screen columns. When the decoder reports a length of zero the
// index still moves one byte, without which the loop would never end.
size_t rune_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t r;
    size_t len = base::decode_rune(s, i, &r);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::tm local_tm(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::to_unix(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The error text of a refusal: the body's "error", else the body trimmed.
std::string refusal_text(const std::string& body) {
  // The depth is measured on the raw text before anything is parsed. Parsing with exceptions off
  // yields a discarded value for a body that is not JSON, such as an HTML error page; that is not
  // an object, so the trimmed body is used.
  if (json_depth(body) <= kMaxDepth) {
    JSON j = JSON::parse(body, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  return std::string(base::trim(body));
}

}  // namespace

Io Io::process() {
  Io io;
  io.out = [](std::string_view s) { write_fd(stdout, s); };
  io.err = [](std::string_view s) { write_fd(stderr, s); };
  // An unset variable gives nullopt and one set to nothing gives an empty string; newCLI treats
  // both as not given.
  io.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  io.read_stdin = read_all_stdin;
  return io;
}

std::unexpected<Failure> failed(std::string message) {
  return std::unexpected<Failure>(Failure{Failure::Kind::other, std::move(message), 0});
}

// --- settings --------------------------------------------------------------------------------

namespace {

// Reads the settings file into c; a file that cannot be read is no settings at all.
base::Result<void> read_settings(Cli& c) {
  auto home = c.io.env("HOME");
  std::string path = ".config/kestrane/cli.yaml";
  // With HOME unset or empty the path stays relative, so the file is looked for below the current
  // directory.
  if (home && !home->empty()) path = *home + "/" + path;
  auto text = base::read_file(path);
  if (!text) return base::ok();
  auto complaint = [&](const YAML::Mark& m, std::string_view what) {
    return base::fail(fmt::format("{}: line {}: {}", path, m.line + 1, what));
  };
  try {
    YAML::Node doc = YAML::Load(*text);
    if (!doc || doc.IsNull()) return base::ok();
    if (!doc.IsMap()) return complaint(doc.Mark(), "the settings are not a mapping");
    for (auto [key, field] : {std::pair{"server", &c.server}, std::pair{"token", &c.token}}) {
      YAML::Node v = doc[key];
      if (!v || v.IsNull()) continue;
      if (!v.IsScalar()) return complaint(v.Mark(), std::string(key) + ": not a text");
      // An empty server keeps the default already in place. An empty token is stored as it is, and
      // call refuses to run with it.
      if (field == &c.server && v.Scalar().empty()) continue;
      *field = v.Scalar();
    }
  } catch (const YAML::Exception& e) {
    return base::fail(path + ": " + e.what());
  }
  return base::ok();
}

}  // namespace

// Later sources win: the built-in default, the settings file, the environment, then the flags. The
// flags handled here are recognised at any position, even after "--", and are taken out; the other
// arguments keep their order for the verb. Only the "=" form is known, so "--server" followed by a
// separate word is passed on untouched.
base::Result<std::pair<Cli, std::vector<std::string>>> newCLI(std::vector<std::string> args,
                                                              Io io) {
  Cli c;
  c.io = std::move(io);
  c.server = std::string(kDefaultServer);
  // A malformed settings file ends the run even when the environment or a flag would have replaced
  // its values.
  if (auto r = read_settings(c); !r) return base::fail(r.error());
  if (auto s = c.io.env("KESTRANE_SERVER"); s && !s->empty()) c.server = *s;
  if (auto t = c.io.env("KESTRANE_TOKEN"); t && !t->empty()) c.token = *t;
  std::vector<std::string> rest;
  for (auto& a : args) {
    if (a == "--json" || a == "-json") {
      c.json = true;
    } else if (a.starts_with("--server=")) {
      // 9 is the length of "--server=", just as 8 below is that of "--token=".
      c.server = a.substr(9);
    } else if (a.starts_with("--token=")) {
      c.token = a.substr(8);
    } else {
      rest.push_back(std::move(a));
    }
  }
  while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
  return std::pair{std::move(c), std::move(rest)};
}

namespace {

// The search ends at "--", so a "-h" after it is left to the verb as ordinary data.
bool asksForHelp(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "-help" || a == "--help" || a == "--h") return true;
  }
  return false;
}

// Has to agree with dispatch: these are the verbs it calls with a sub-verb and the remaining
// arguments. A verb added there in that form but not here would be asked for help without the "?"
// that stands for a missing sub-verb.
bool hasSubVerbs(std::string_view verb) {
  for (std::string_view v :
       {"hosts", "sites", "monitors", "token", "channels", "windows", "customers"}) {
    if (v == verb) return true;
  }
  return false;
}

// Runs the verb as a help run: arguments it can never take, so that it answers with its
// usage before sending anything, and the flags of the set it parsed them with.
std::string helpOf(Cli& c, std::string_view verb, std::string_view sub) {
  // Set before dispatch because two places depend on it: call answers with a usage failure, and
  // the usage hook set by own stores the flags without printing them.
  c.helping = true;
  // A verb of sub-verbs asked without one answers with the list of them.
  const std::string asked = sub.empty() && hasSubVerbs(verb) ? "?" : std::string(sub);
  // The "?" is only a probe for the list of sub-verbs, so it is kept out of the name shown:
  // "hosts" alone stays "hosts", while "hosts" with "add" becomes "hosts add".
  c.helpVerb = std::string(verb) + (asked.empty() || asked == "?" ? "" : " " + asked);
  std::vector<std::string> args;
  if (!asked.empty()) args.push_back(asked);
  args.insert(args.end(), {"-h", "-h"});
  Done d = c.dispatch(verb, std::move(args));
  std::string line = d ? std::string() : d.error().message;
  // A verb may succeed or fail with some other message. A usage line is then made from its name,
  // with "[flags]" only if the run captured any.
  if (!line.starts_with("usage: ")) {
    line = "usage: kestrane " + c.helpVerb + (c.helpFlags.empty() ? "" : " [flags]");
  }
  return line + "\n" + c.helpFlags;
}

}  // namespace

// Builds the Cli directly instead of through newCLI, so no settings file is read, and its Io has
// no environment, no input and no output. The text therefore does not depend on the machine or the
// user.
std::string helpText(std::string_view verb, std::string_view sub) {
  Io quiet;
  quiet.out = [](std::string_view) {};
  quiet.err = [](std::string_view) {};
  quiet.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  quiet.read_stdin = []() -> base::Result<std::string> { return std::string(); };
  Cli c;
  c.io = std::move(quiet);
  return helpOf(c, verb, sub);
}

int runClient(std::string_view verb, std::span<const std::string> args, Io io) {
  // Copied before io is moved away: if newCLI fails there is no Cli to report through.
  auto to_err = io.err;
  auto made = newCLI(std::vector<std::string>(args.begin(), args.end()), std::move(io));
  if (!made) {
    to_err(made.error().message() + "\n");
    return 2;
  }
  auto& [c, rest] = *made;
  if (asksForHelp(rest)) {
    // Only a first argument that is not a flag counts as the sub-verb: "add -h" asks about "add",
    // "-h add" about the verb as a whole.
    const std::string sub = !rest.empty() && !rest[0].starts_with("-") ? rest[0] : "";
    c.out(helpOf(c, verb, sub));
    return 0;
  }
  Done d = c.dispatch(verb, std::move(rest));
  // The printed kind is a success in the shape of a failure: call has already written the JSON
  // answer, so nothing is added and the exit status is 0.
  if (d || d.error().kind == Failure::Kind::printed) return 0;
  // A message is never the place for the credential, whatever a peer echoed. (A text too short
  // to be a token is left alone: scrubbing it would garble the message, not protect anything.)
  std::string line = fmt::format("kestrane {}: {}\n", verb, d.error().message);
  if (c.token.size() >= 8) line = base::replace_all(line, c.token, "***");
  c.err(line);
  return 1;
}

// --- dispatch --------------------------------------------------------------------------------

Done Cli::dispatch(std::string_view verb, std::vector<std::string> args) {
  std::string sub = args.empty() ? "" : args[0];
  // A view into args, which belongs to this call, so a verb may use it only until dispatch
  // returns. Verbs without sub-verbs get the whole of args instead, first word included.
  std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);
  if (verb == "status") return status();
  if (verb == "hosts") return hosts(sub, rest);
  if (verb == "sites") return sites(sub, rest);
  if (verb == "monitors") return monitors(sub, rest);
  if (verb == "incidents") return incidents(args);
  if (verb == "events") return events(args);
  if (verb == "results") return results(args);
  if (verb == "import") return importFile(args);
  if (verb == "export") return exportFile();
  if (verb == "token") return tokens(sub, rest);
  if (verb == "channels") return channels(sub, rest);
  if (verb == "windows") return windows(sub, rest);
  if (verb == "customers") return customers(sub, rest);
  return failed("unknown verb " + base::quote(verb));
}

// --- one request -----------------------------------------------------------------------------

Done Cli::call(std::string_view method, const std::string& path, const Body& body, JSON* into,
               std::string* bytes) {
  // Comes before the token check, so help works without a token. helpOf recognises the message by
  // its "usage: " start.
  if (helping) return failed("usage: kestrane " + helpVerb);
  if (token.empty()) return failed(std::string(kNoToken));
  // path has to begin with a slash. newCLI has stripped trailing slashes from server, so joining
  // the two does not double one.
  std::string url = server + "/api/v1" + path;
  // Takes the address as a parameter because a failure may belong to a later hop than the first.
  // It goes through redacted_url before it is quoted in the message.
  auto request_error = [&](const std::string& at, std::string_view why) {
    return failed(fmt::format("{} {}: {}", method_word(method),
                              base::quote(platform::net::redacted_url(at)), why));
  };
  auto first = platform::url::parse(url);
  if (!first) return request_error(url, first.error().message());
  if (first->scheme != "http" && first->scheme != "https") {
    return request_error(url, "unsupported protocol scheme " + base::quote(first->scheme));
  }
  if (first->host.empty()) return request_error(url, "http: no Host in request URL");
  const std::string home = origin_of(*first);

  // Made once, outside the loop, so the 60 seconds cover the whole chain of redirects and not each
  // hop.
  auto ctx = base::Context::background().with_timeout(kExchangeLimit);
  std::string m(method);
  Body sent = body;
  bool authorised = true;
  platform::net::HttpAnswer answer;
  for (int hop = 0;; ++hop) {
    platform::net::HttpRequest req;
    req.system_route = true;
    req.method = m;
    req.url = url;
    req.keep_max = kMaxBody;
    req.read_max = static_cast<int64_t>(kMaxBody);
    if (authorised) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (sent.kind != Body::Kind::none) {
      req.headers.emplace_back(
          "Content-Type", sent.kind == Body::Kind::raw ? "application/yaml" : "application/json");
      req.body = sent.bytes;
    }
    // A write without a body still says so; some proxies refuse one that does not.
    if (req.body.empty() && (m == "POST" || m == "PUT" || m == "PATCH")) {
      req.headers.emplace_back("Content-Length", "0");
    }
    auto got = platform::net::http_exchange(ctx, req);
    if (!got) return request_error(url, got.error().text);
    answer = std::move(*got);
    std::string location = answer.header("Location");
    // A redirect status without a Location also ends the loop; being 300 or above, it is then
    // reported as a refusal.
    if (!is_redirect(answer.status) || location.empty()) break;
    if (hop + 1 > kMaxRedirects) return request_error(url, "stopped after 10 redirects");
    auto next = platform::url::resolve(url, location);
    if (!next) return request_error(url, "redirect: " + next.error().message());
    auto parsed = platform::url::parse(*next);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
      return request_error(*next, "redirect to an address that is not http or https");
    }
    // The token is the server's alone: once a hop leaves its scheme, host and port (an
    // https server sending us to http included), no later hop carries it.
    if (origin_of(*parsed) != home) authorised = false;
    // 307 and 308 repeat the method and body. After 301, 302 or 303 the next request is a bare
    // GET, so a POST answered with 303 does not send its body twice.
    if (answer.status != 307 && answer.status != 308) {
      m = "GET";
      sent = Body::none();
    }
    url = *next;
  }
  // Tested before the status, so an oversized refusal is reported by its size and not by its own
  // text.
  if (answer.read > static_cast<int64_t>(kMaxBody)) {
    return request_error(url, "the answer is larger than 64 MiB");
  }
  const std::string& got = answer.body;
  // Placed ahead of the JSON branch, so an error body becomes a failure message even under --json
  // and does not mix with real output.
  if (answer.status >= 300) {
    return std::unexpected<Failure>(
        Failure{Failure::Kind::refused, refusal_text(got), answer.status});
  }
  // The answer is printed here and into and bytes are left untouched. Returning a failure keeps a
  // verb that passes it on from formatting data it never got. Text that reindent rejects is
  // written exactly as it came, without an added newline.
  if (json) {
    if (reindent(got, io.out)) {
      out("\n");
    } else {
      out(got);
    }
    return std::unexpected<Failure>(Failure{Failure::Kind::printed, "printed", 0});
  }
  if (bytes != nullptr) *bytes = got;
  // Without into the body is not decoded, so an empty answer succeeds. With it an empty body is a
  // decoding failure, since it is not a JSON value.
  if (into != nullptr) {
    if (json_depth(got) > kMaxDepth) return failed("decode answer: nested too deeply");
    try {
      *into = JSON::parse(got);
    } catch (const JSON::exception& e) {
      return failed("decode answer: " + json_complaint(e));
    }
    // A bare null counts as an empty object, so after a success into always holds an object.
    if (into->is_null()) *into = JSON::object();
    if (!into->is_object()) {
      return failed(std::string("decode answer: ") + into->type_name() +
                    " where an object was due");
    }
  }
  return {};
}

// --- output ----------------------------------------------------------------------------------

std::string pad(std::string_view s, size_t n) {
  std::string out(s);
  size_t len = rune_count(s);
  // Text already wider than n is returned whole, never cut.
  if (len < n) out.append(n - len, ' ');
  return out;
}

// The first pass measures the columns, the second pads each cell to its column's width plus two
// blanks. With "ID" above "12345" the width is 5, so "ID" is padded to 7. Rows may differ in
// length; the last cell of a row is neither measured nor padded, which avoids trailing blanks.
std::string table_text(const std::vector<std::vector<std::string>>& rows) {
  // A tab or newline inside a cell would break the columns: it is shown as a blank.
  auto clean = [](std::string s) {
    for (char& ch : s) {
      if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
    }
    return s;
  };
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // Written as i + 1 < size because size() - 1 would wrap around to a huge number on an empty
    // row.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], rune_count(clean(row[i])));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = clean(row[i]);
      out += i + 1 < row.size() ? pad(cell, width[i] + 2) : cell;
    }
    out += '\n';
  }
  return out;
}

void Cli::table(const std::vector<std::vector<std::string>>& rows) const { out(table_text(rows)); }

// Rounds to whole seconds first, then drops the remainder of the unit shown: 59.6 s is "1m", 119 s
// is also "1m", and 3700 s is "1h01m". Hours run up to "47h59m"; from 48 hours on only days are
// given. A time ahead of now comes out as negative seconds.
std::string ago(base::Time t, base::Time now) {
  if (base::is_zero(t)) return "?";
  double secs = std::chrono::duration<double>(now - t).count();
  auto s = static_cast<int64_t>(std::round(secs));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 48 * 3600) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}d", s / 3600 / 24);
}

std::string Cli::ago(base::Time t) const { return client::ago(t, now()); }

// Blank items are dropped, not kept as empty strings: "a, ,b," gives "a" and "b".
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  if (base::trim(s).empty()) return out;
  for (const auto& item : base::split(s, ",")) {
    auto t = base::trim(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string local_minute(base::Time t) {
  std::tm tm = local_tm(t);
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string local_second(base::Time t) {
  std::tm tm = local_tm(t);
  return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string local_date(base::Time t) {
  std::tm tm = local_tm(t);
  // tm_year counts from 1900 and tm_mon from zero, so 100 and 0 print as "2000-01".
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string local_clock(base::Time t) {
  std::tm tm = local_tm(t);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// --- JSON text -------------------------------------------------------------------------------

namespace {

// Exactly the four characters JSON allows between tokens; isspace would also accept form feed and
// vertical tab.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string literal that opens at i.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

// A single pass without recursion, so it can measure text of any depth before a parser sees it. It
// does not validate. Brackets inside strings are ignored: [{"a":"["}] gives 2, and a bare number
// gives 0.
size_t json_depth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      continue;
    }
    if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    // The guard matters for text with stray closers: depth is unsigned and would wrap below zero.
    if ((c == '}' || c == ']') && depth > 0) --depth;
    ++i;
  }
  return deepest;
}

// Copies the text token by token instead of parsing and dumping it, so number spellings, key order
// and repeated keys survive. It returns false before the sink has received anything, which lets
// the caller print the original instead. For example, {"a":[],"b":1} becomes four lines, with "a":
// [] kept on one of them.
bool reindent(std::string_view s, const std::function<void(std::string_view)>& sink) {
  // The decoder skips a byte-order mark that JSON itself does not allow.
  if (s.starts_with("\xEF\xBB\xBF") || !JSON::accept(s)) return false;
  std::string buf;
  size_t depth = 0;
  auto newline = [&] {
    buf += '\n';
    buf.append(depth * 2, ' ');
    // Hands text on in pieces of about 64 KiB so that the indented copy is not held whole. The
    // size is looked at only after a line break.
    if (buf.size() >= 65536) {
      sink(buf);
      buf.clear();
    }
  };
  size_t i = 0;
  while (i < s.size() && json_space(s[i])) ++i;
  // Where the top-level value ends: the white space after it (the service's closing newline)
  // is left out, so that the caller's one newline ends the output.
  size_t end = s.size();
  while (end > i && json_space(s[end - 1])) --end;
  while (i < end) {
    char c = s[i];
    if (json_space(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t e = string_end(s, i);
      buf.append(s.substr(i, e - i));
      i = e;
      continue;
    }
    if (c == '{' || c == '[') {
      // Looks ahead past white space so that an empty object or list stays on one line as {} or
      // [].
      size_t j = i + 1;
      while (j < end && json_space(s[j])) ++j;
      if (j < end && (s[j] == '}' || s[j] == ']')) {
        buf += c;
        buf += s[j];
        i = j + 1;
        continue;
      }
      buf += c;
      ++depth;
      newline();
    } else if (c == '}' || c == ']') {
      // Cannot go below zero: JSON::accept has already shown that the brackets balance.
      --depth;
      newline();
      buf += c;
    } else if (c == ',') {
      buf += c;
      newline();
    } else if (c == ':') {
      buf += ": ";
    } else {
      buf += c;
    }
    ++i;
  }
  sink(buf);
  return true;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s, bool dots) {
  std::string out;
  // Read as unsigned so that a byte of 0x80 or above is written as its own two digits, such as
  // %C3, and not as a negative number.
  for (unsigned char c : s) {
    if (unreserved(c) && !(dots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// For one segment only: a slash is escaped as well, so "a/b" becomes "a%2Fb". ".." becomes
// "%2E%2E", while "a.b" keeps its dot.
std::string escape_segment(std::string_view s) {
  // A lone "." or ".." would be read as a step within the path, not as a name.
  return percent_encode(s, s == "." || s == "..");
}

// For a single name or value, not a whole query: "&" and "=" are escaped too, and a blank becomes
// %20, not "+".
std::string escape_query(std::string_view s) { return percent_encode(s, false); }

}  // namespace kestrane::cmd::client

namespace kestrane::cmd::client {

// --- reading answers -------------------------------------------------------------------------

namespace {

// Static, as is empty_object below, so that the references Reader returns stay valid after the
// call.
const JSON& null_json() {
  static const JSON n;
  return n;
}

const JSON& empty_object() {
  static const JSON o = JSON::object();
  return o;
}

}  // namespace

// An exact match wins. Otherwise keys of the object are lowered and compared with key as given, so
// key must be lower case for this to help: "name" finds "Name", but not the other way round. The
// pointer is into o and lives no longer than it.
const JSON* Reader::find(const JSON& o, std::string_view key) const {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it != o.end()) return &*it;
  for (auto m = o.begin(); m != o.end(); ++m) {
    if (base::to_lower(m.key()) == key) return &*m;
  }
  return nullptr;
}

// Keeps only the first error. The getters return a neutral value after a mismatch, so a verb can
// read all its fields and ask check once at the end.
void Reader::wrong(std::string_view key, const JSON& v, std::string_view want) {
  if (error_) return;
  error_ =
      fmt::format("decode answer: cannot read {} {} as {}", v.type_name(), base::quote(key), want);
}

std::string Reader::str(const JSON& o, std::string_view key) {
  const JSON* v = find(o, key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    wrong(key, *v, "a text");
    return "";
  }
  return v->get<std::string>();
}

int64_t Reader::num(const JSON& o, std::string_view key) {
  const JSON* v = find(o, key);
  if (v == nullptr || v->is_null()) return 0;
  // An unsigned value above the int64_t maximum would turn negative when converted, so
  // 9223372036854775808 is refused. A number written with a fraction, even 1.0, is refused too.
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return v->get<int64_t>();
  }
  wrong(key, *v, "a whole number");
  return 0;
}

bool Reader::flag(const JSON& o, std::string_view key) {
  const JSON* v = find(o, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    wrong(key, *v, "true or false");
    return false;
  }
  return v->get<bool>();
}

base::Time Reader::time(const JSON& o, std::string_view key) {
  std::string s = str(o, key);
  // The service writes the zero time as the first instant of year 1.
  if (s.empty() || s.starts_with("0001-01-01T00:00:00")) return base::Time{};
  auto t = base::parse_rfc3339(s);
  if (!t) {
    // Does not go through wrong, because the type is right and only the text is bad; the first
    // error is still the one kept.
    if (!error_) error_ = "decode answer: " + base::quote(s) + " is not an RFC 3339 time";
    return base::Time{};
  }
  return *t;
}

std::vector<std::string> Reader::strs(const JSON& o, std::string_view key) {
  std::vector<std::string> out;
  const JSON* v = find(o, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) {
    wrong(key, *v, "a list");
    return out;
  }
  for (const auto& item : *v) {
    // Null items are skipped without an error, so the result may be shorter than the list in the
    // answer.
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else if (!item.is_null()) {
      wrong(key, item, "a text");
    }
  }
  return out;
}

// The pointers lead into o, which must outlive them and stay unchanged while they are in use.
std::vector<const JSON*> Reader::list(const JSON& o, std::string_view key) {
  std::vector<const JSON*> out;
  const JSON* v = find(o, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) {
    wrong(key, *v, "a list");
    return out;
  }
  for (const auto& item : *v) {
    if (item.is_object()) {
      out.push_back(&item);
    } else if (item.is_null()) {
      // Unlike in strs, a null item keeps its place, as an object whose fields all read as
      // missing.
      out.push_back(&empty_object());
    } else {
      wrong(key, item, "an object");
    }
  }
  return out;
}

const JSON& Reader::obj(const JSON& o, std::string_view key) {
  const JSON* v = find(o, key);
  if (v == nullptr || v->is_null()) return empty_object();
  if (!v->is_object()) {
    wrong(key, *v, "an object");
    return empty_object();
  }
  return *v;
}

// Accepts a value of whatever type and records no error; a missing key and an explicit null look
// the same to the caller.
const JSON& Reader::any(const JSON& o, std::string_view key) {
  const JSON* v = find(o, key);
  return v == nullptr ? null_json() : *v;
}

// Has to be called after the reads: until then a field of the wrong type looks just like an empty
// one.
Done Reader::check() const {
  if (error_) return failed(*error_);
  return {};
}

}  // namespace kestrane::cmd::client

namespace kestrane::cmd::client {

// --- helpers of the verbs --------------------------------------------------------------------

void Cli::own(FlagSet& fs) const {
  fs.set_output([this](std::string_view s) { err(s); });
  // The hook holds references to both this Cli and fs, so fs must not be moved or copied elsewhere
  // once own has run, nor used after the Cli is gone.
  fs.set_usage([this, &fs] {
    helpFlags = fs.defaults_text();
    if (!helping) err("Usage of " + fs.name() + ":\n" + helpFlags);
  });
}

bool is_list(std::string_view sub) { return sub.empty() || sub == "list" || sub == "ls"; }

// Checks the text first, then drops the white space outside strings. The order matters: on
// unchecked text "1 2" would merge into "12". Numbers keep their spelling, so { "a b": 1.0 } gives
// {"a b":1.0}.
base::Result<std::string> compact_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("invalid character at the start");
  try {
    // Parsed only for the complaint; the text itself is what is embedded.
    JSON checked = JSON::parse(text, nullptr, true, false);
  } catch (const JSON::exception& e) {
    return base::fail(json_complaint(e));
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      size_t e = string_end(text, i);
      out.append(text.substr(i, e - i));
      i = e;
      continue;
    }
    if (!json_space(c)) out += c;
    ++i;
  }
  return out;
}

// No items give the word null, not an empty list. An item that is not a number is sent as 0 and
// keeps its place: "3,x,7" gives [3,0,7].
std::string id_list(std::string_view text) {
  auto items = split(text);
  if (items.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    int64_t v = 0;
    if (!base::parse_int(items[i], &v)) v = 0;
    out += (i ? "," : "") + std::to_string(v);
  }
  return out + "]";
}

}  // namespace kestrane::cmd::client
