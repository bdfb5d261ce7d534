// The command-line client: the client verbs (status, hosts, sites, monitors, incidents,
// events, results, import, export, token, channels, windows, customers) drive a running
// service's JSON API with a bearer token and print a table, a line, or the API's answer.
//
// A command is one Cli: its settings (defaults, then ~/.config/kestrane/cli.yaml, then
// KESTRANE_SERVER / KESTRANE_TOKEN, then --server= / --token= / --json among the arguments),
// one verb, one or two requests, exit. Everything it touches outside itself (standard output
// and error, standard input, the environment, the clock) goes through Io, so a test can run a
// command in process. A Cli is used by one thread.
//
// Requests never carry the token to another origin: redirects are followed here (at most 10)
// and the Authorization header goes only while every hop stays on the server's scheme, host
// and port. Values from the command line are escaped where they enter a URL (escape_segment,
// escape_query), so no typed text can reach another route or change another parameter.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "cmd/flags.hpp"

namespace kestrane::cmd::client {

using JSON = nlohmann::json;

// What a command reads and writes outside itself; the defaults are the process's own.
struct Io {
  std::function<void(std::string_view)> out;                   // standard output
  std::function<void(std::string_view)> err;                   // standard error
  std::function<std::optional<std::string>(const char*)> env;  // nullopt when unset
  std::function<base::Result<std::string>()> read_stdin;       // all of standard input
  base::Clock clock;                                           // empty: the system clock
  static Io process();
};

// How a verb ended when it did not succeed plainly.
struct Failure {
  enum class Kind {
    other,    // usage texts, local files, network failures, undecodable answers
    refused,  // the service answered 300 or above
    printed,  // the answer was printed in JSON mode: the command succeeded
  };
  Kind kind = Kind::other;
  std::string message;
  int status = 0;  // the HTTP status of a refusal
};
using Done = std::expected<void, Failure>;

// A failure of kind other with the given text.
std::unexpected<Failure> failed(std::string message);

// The body of one request.
struct Body {
  enum class Kind { none, raw, json } kind = Kind::none;
  std::string bytes;  // raw: sent as application/yaml; json: the encoded value
  static Body none() { return {}; }
  static Body raw(std::string b) { return {Kind::raw, std::move(b)}; }
  static Body json(std::string text) { return {Kind::json, std::move(text)}; }
};

// Reads the fields of an answer as the verbs need them: keys matched without regard to case,
// a missing or null value read as the zero value (an empty text, 0, the zero time, an empty
// list). A value of another type is a decoding failure: the first one is kept, and check()
// ends the verb with it before anything is printed.
class Reader {
 public:
  std::string str(const JSON& o, std::string_view key);
  int64_t num(const JSON& o, std::string_view key);
  bool flag(const JSON& o, std::string_view key);
  base::Time time(const JSON& o, std::string_view key);
  std::vector<std::string> strs(const JSON& o, std::string_view key);
  // The objects of a list (null items read as empty objects).
  std::vector<const JSON*> list(const JSON& o, std::string_view key);
  // A member object; an empty object when absent or null.
  const JSON& obj(const JSON& o, std::string_view key);
  // The value as it came (null when absent).
  const JSON& any(const JSON& o, std::string_view key);
  Done check() const;

 private:
  const JSON* find(const JSON& o, std::string_view key) const;
  void wrong(std::string_view key, const JSON& v, std::string_view want);
  std::optional<std::string> error_;
};

class Cli {
 public:
  std::string server;
  std::string token;
  bool json = false;
  Io io;
  // A run for "-h" or "--help": no request is sent (call fails with the usage of `helpVerb`),
  // and the flags of the set the verb parsed with are kept in `helpFlags`.
  bool helping = false;
  std::string helpVerb;
  mutable std::string helpFlags;

  // Runs the verb's handler with the arguments the settings left.
  Done dispatch(std::string_view verb, std::vector<std::string> args);

  // One API request to server + "/api/v1" + path. A 2xx answer in JSON mode is printed and
  // ends as Failure::printed; otherwise it is decoded into *into (a null answer reads as an
  // empty object) or copied unchanged into *bytes, when given.
  Done call(std::string_view method, const std::string& path, const Body& body,
            JSON* into = nullptr, std::string* bytes = nullptr);

  // Writes rows (the first the column heads) as aligned columns.
  void table(const std::vector<std::vector<std::string>>& rows) const;
  // The age of t against the command's clock ("?" for the zero time).
  std::string ago(base::Time t) const;

  // The verbs.
  Done status();
  Done hosts(std::string_view sub, std::span<const std::string> args);
  Done sites(std::string_view sub, std::span<const std::string> args);
  Done monitors(std::string_view sub, std::span<const std::string> args);
  Done incidents(std::span<const std::string> args);
  Done events(std::span<const std::string> args);
  Done results(std::span<const std::string> args);
  Done importFile(std::span<const std::string> args);
  Done exportFile();
  Done tokens(std::string_view sub, std::span<const std::string> args);
  Done channels(std::string_view sub, std::span<const std::string> args);
  Done windows(std::string_view sub, std::span<const std::string> args);
  Done customers(std::string_view sub, std::span<const std::string> args);

  // Host id → name from GET /hosts (JSON mode off for that one request); empty on failure.
  std::vector<std::pair<int64_t, std::string>> hostNames();

  // Sends the set's complaints to the command's standard error, and keeps its flag list for
  // a help run.
  void own(FlagSet& fs) const;
  base::Time now() const { return base::now(io.clock); }
  void out(std::string_view s) const { io.out(s); }
  void err(std::string_view s) const { io.err(s); }
};

// Builds the client from the settings and takes the client-wide options out of args. A
// settings file that does not parse is an error ("<path>: <complaint>").
base::Result<std::pair<Cli, std::vector<std::string>>> newCLI(std::vector<std::string> args, Io io);

// Runs one client verb and returns the exit status: 0 success, 1 any failure of the verb, 2
// a settings file that does not parse.
int runClient(std::string_view verb, std::span<const std::string> args, Io io);
// What "kestrane <verb> [sub] -h" prints: the sub-verb's usage line, then its flags.
std::string helpText(std::string_view verb, std::string_view sub);

// The age of t at now: "?" for the zero time, "42s", "59m", "5h07m", "2d".
std::string ago(base::Time t, base::Time now);
// A comma list: items trimmed, empty items dropped; nothing for a blank text.
std::vector<std::string> split(std::string_view s);
// Local-time forms: "03-09 14:05", "03-09 14:05:07", "2026-03-09", "15:04".
std::string local_minute(base::Time t);
std::string local_second(base::Time t);
std::string local_date(base::Time t);
std::string local_clock(base::Time t);

// Whether a sub-verb asks for the list (none, "list", "ls").
bool is_list(std::string_view sub);
// A JSON text with the white space between its tokens removed, for embedding in a body; the
// parser's complaint when it is not JSON.
base::Result<std::string> compact_json(std::string_view text);
// Comma-listed ids as a JSON list of numbers (an item that is not a number counts as 0), or
// null when there are none.
std::string id_list(std::string_view text);

// rows as aligned columns: each column but the last padded to its widest cell plus two,
// widths counted in characters.
std::string table_text(const std::vector<std::vector<std::string>>& rows);
// s padded with spaces to n characters (not cut when longer).
std::string pad(std::string_view s, size_t n);

// JSON text re-indented two spaces per level, tokens kept byte for byte and empty objects and
// lists kept as {} and []; nullopt when the text is not valid JSON. Streamed to sink in
// pieces, so that deep answers cost no more memory than their own size.
bool reindent(std::string_view text, const std::function<void(std::string_view)>& sink);
// The deepest nesting of objects and lists in a JSON text (strings skipped).
size_t json_depth(std::string_view text);

// A value as one path segment: everything but letters, digits and "-._~" percent-encoded,
// and the dots of a lone "." or ".." too, so it never changes which route is reached.
std::string escape_segment(std::string_view s);
// A value as one query component: everything but letters, digits and "-._~" percent-encoded.
std::string escape_query(std::string_view s);

}  // namespace kestrane::cmd::client
