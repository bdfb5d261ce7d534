// Loading the configuration file: strict YAML decoding over the defaults, then validation.
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/internal.hpp"

namespace kestrane::config {

namespace {

using namespace std::chrono_literals;

// 16 << 20 is 16,777,216 bytes; a file of exactly that size still passes. Load tests the limit
// while reading, Parse tests it again for bytes that come from elsewhere.
constexpr size_t kMaxFileBytes = 16 << 20;
constexpr const char* kTooLarge = "read: larger than 16 MiB, not a configuration file";

// yaml-cpp counts lines from 0 and marks an unknown position with -1. The result counts from 1,
// and 0 tells Problem::text to leave the line out.
int line_of(const YAML::Node& n) {
  int l = n.Mark().line;
  return l >= 0 ? l + 1 : 0;
}

// What a node holds, for messages: the scalar quoted, or the kind of collection.
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return base::quote(n.Scalar());
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    // Null and undefined nodes end up here, for example an empty item in checks.confirm.
    default:
      return "nothing";
  }
}

// Walks the document over a record that holds the defaults. Unknown keys and values of the
// wrong kind are collected and reported together; a value that a value type refuses stops the
// walk and is reported alone.
class Decoder {
 public:
  explicit Decoder(std::string file) : file_(std::move(file)) {}

  // Entries here let the walk go on, so one run can report several mistakes. Once fatal is set the
  // loops of mapping and named stop, and decode_strict returns that one problem in place of this
  // list.
  std::vector<Problem> collected;
  std::optional<Problem> fatal;

  bool stopped() const { return fatal.has_value(); }

  // A list given for budget.workers reads "budget.workers: a list is not an integer".
  void wrong_kind(const YAML::Node& n, std::string_view path, std::string_view want) {
    collected.push_back(
        Problem{file_, line_of(n),
                std::string(path) + ": " + describe(n) + " is not " + std::string(want)});
  }
  void refuse(const YAML::Node& n, std::string msg) {
    // The first refusal is kept; a later one, raised before the loops notice the stop, is dropped.
    if (!fatal) fatal = Problem{file_, line_of(n), std::move(msg)};
  }

  // A mapping whose keys are dispatched to handlers; other keys are unknown.
  using Handler = std::function<void(const YAML::Node&)>;
  // Goes through the pairs in document order, so problems come out in that order whatever the
  // order of the handler table. A bad key is reported and skipped, and the walk goes on with the
  // next one.
  void mapping(const YAML::Node& n, std::string_view path,
               const std::vector<std::pair<std::string_view, Handler>>& keys) {
    // A key with nothing after it is null: the section keeps its defaults, and so does an empty
    // document at the root.
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      wrong_kind(n, path, "a mapping");
      return;
    }
    std::map<std::string, int> seen;
    for (auto it = n.begin(); it != n.end() && !stopped(); ++it) {
      // The iterator hands out a temporary pair: copy the nodes (they are handles).
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (!k.IsScalar()) {
        collected.push_back(
            Problem{file_, line_of(k), "a key is a plain name, not " + describe(k)});
        continue;
      }
      const std::string& name = k.Scalar();
      // The first use of a name records its line; a repeat is reported with that line and its
      // value is not read. Unknown names are recorded too, so an unknown key given twice yields
      // one problem of each sort.
      if (auto [at, fresh] = seen.emplace(name, line_of(k)); !fresh) {
        collected.push_back(Problem{
            file_, line_of(k),
            "key " + base::quote(name) + " already given on line " + std::to_string(at->second)});
        continue;
      }
      const Handler* h = nullptr;
      for (const auto& [key, handler] : keys) {
        if (key == name) h = &handler;
      }
      if (h == nullptr) {
        collected.push_back(Problem{file_, line_of(k), "unknown key " + base::quote(name)});
        continue;
      }
      (*h)(v);
    }
  }

  // A mapping of free names to values read by one function.
  void named(const YAML::Node& n, std::string_view path,
             const std::function<void(const std::string&, const YAML::Node&)>& each) {
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      wrong_kind(n, path, "a mapping");
      return;
    }
    // Names are free here, so none is reported as unknown; what a name means is left to the
    // callback.
    for (auto it = n.begin(); it != n.end() && !stopped(); ++it) {
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (!k.IsScalar()) {
        wrong_kind(k, path, "a name");
        continue;
      }
      each(k.Scalar(), v);
    }
  }

  // A NUL cuts a path or an address short wherever it reaches the system, so that the
  // service would use another value than the file shows: refused in every text.
  bool has_nul(const YAML::Node& n, std::string_view path) {
    // decode_strict has already refused raw NUL bytes, so this finds those written as an escape in
    // a double-quoted text. The problem is recorded here, and the caller just has to leave the
    // value alone.
    if (n.Scalar().find('\0') == std::string::npos) return false;
    collected.push_back(Problem{file_, line_of(n), std::string(path) + ": contains a NUL byte"});
    return true;
  }

  // The handler keeps a view of path and a reference to out, not copies. Both must outlive the
  // walk: decode passes string literals and fields of the record it fills. A path built on the fly
  // would dangle here. The other handler makers work the same way.
  Handler text(std::string_view path, std::string& out) {
    return [this, path, &out](const YAML::Node& n) {
      // "listen:" with no value keeps the default, whereas a quoted empty text is a scalar and
      // does replace it with "".
      if (n.IsNull()) return;
      if (!n.IsScalar()) return wrong_kind(n, path, "a text");
      if (has_nul(n, path)) return;
      out = n.Scalar();
    };
  }

  Handler integer(std::string_view path, int64_t& out) {
    return [this, path, &out](const YAML::Node& n) {
      if (n.IsNull()) return;
      // A list or mapping is turned into the same empty result as a scalar that does not parse, so
      // one message covers both cases.
      auto v = n.IsScalar() ? parseWhole(n.Scalar()) : std::nullopt;
      if (!v) return wrong_kind(n, path, "an integer");
      out = *v;
    };
  }

  Handler real(std::string_view path, double& out) {
    return [this, path, &out](const YAML::Node& n) {
      if (n.IsNull()) return;
      auto v = n.IsScalar() ? parseReal(n.Scalar()) : std::nullopt;
      if (!v) return wrong_kind(n, path, "a number");
      out = *v;
    };
  }

  // The value is compared as written with the fixed spellings, so "yES" and "1" are wrong kinds. A
  // null leaves the optional as it was, which after Defaults means true for checks.ping.
  Handler boolean(std::string_view path, std::optional<bool>& out) {
    return [this, path, &out](const YAML::Node& n) {
      if (n.IsNull()) return;
      if (n.IsScalar()) {
        const std::string& s = n.Scalar();
        for (std::string_view t :
             {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
          if (s == t) {
            out = true;
            return;
          }
        }
        for (std::string_view f :
             {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
          if (s == f) {
            out = false;
            return;
          }
        }
      }
      wrong_kind(n, path, "true or false");
    };
  }

  Handler texts(std::string_view path, std::vector<std::string>& out) {
    return [this, path, &out](const YAML::Node& n) {
      if (n.IsNull()) return;
      if (!n.IsSequence()) return wrong_kind(n, path, "a list");
      // Items are gathered apart and then replace the whole list, so the file's entries do not
      // join earlier ones. A null item becomes an empty text and keeps its place; an unusable item
      // is reported, and the rest are still read.
      std::vector<std::string> got;
      for (const auto& item : n) {
        if (item.IsNull()) {
          got.emplace_back();
        } else if (item.IsScalar()) {
          if (!has_nul(item, path)) got.push_back(item.Scalar());
        } else {
          wrong_kind(item, path, "a text");
        }
      }
      out = std::move(got);
    };
  }

  // Returns whether out was written. A node of the wrong kind is collected and the walk continues;
  // a scalar that ParseRate refuses is fatal. A null is no scalar and would be reported, so
  // callers that allow an empty value test for it first.
  bool rate(const YAML::Node& n, std::string_view path, Rate& out) {
    if (!n.IsScalar()) {
      wrong_kind(n, path, "a rate");
      return false;
    }
    auto r = ParseRate(n.Scalar());
    if (!r) {
      refuse(n, r.error().message());
      return false;
    }
    out = *r;
    return true;
  }

  // Follows the same split as rate: wrong kind collected, refused text fatal, out untouched in
  // both cases.
  bool duration(const YAML::Node& n, std::string_view path, Duration& out) {
    if (!n.IsScalar()) {
      wrong_kind(n, path, "a duration");
      return false;
    }
    auto d = ParseFileDuration(n.Scalar());
    if (!d) {
      refuse(n, d.error().message());
      return false;
    }
    out = *d;
    return true;
  }

  Handler rate_field(std::string_view path, Rate& out) {
    return [this, path, &out](const YAML::Node& n) {
      // The result can be ignored: on failure the field keeps its default and the problem is
      // already recorded.
      if (!n.IsNull()) rate(n, path, out);
    };
  }

  Handler duration_field(std::string_view path, Duration& out) {
    return [this, path, &out](const YAML::Node& n) {
      if (!n.IsNull()) duration(n, path, out);
    };
  }

  Handler span_field(std::string_view path, Span& out) {
    return [this, path, &out](const YAML::Node& n) {
      if (n.IsNull()) return;
      if (!n.IsScalar()) return wrong_kind(n, path, "a span");
      auto s = ParseSpanDays(n.Scalar());
      // The message is fixed text, not one from the parser, as ParseSpanDays is tested here merely
      // for having a value.
      if (!s) return refuse(n, "a retention is like 90 days, 13 months or 5 years");
      out = *s;
    };
  }

 private:
  std::string file_;
};

// Builds the whole table of keys, then lets mapping walk the document against it. The handlers
// hold references into c and d, so neither may move during the call. A new file key needs an entry
// here; without one it is refused as unknown.
void decode(Decoder& d, const YAML::Node& root, Config& c) {
  d.mapping(
      root, "configuration",
      {
          {"listen", d.text("listen", c.listen)},
          {"public_url", d.text("public_url", c.public_url)},
          {"state", d.text("state", c.state)},
          {"log_file", d.text("log_file", c.log_file)},
          {"debug_listen", d.text("debug_listen", c.debug_listen)},
          {"secret_key", d.text("secret_key", c.secret_key)},
          {"budget",
           [&](const YAML::Node& n) {
             Budget& b = c.budget;
             d.mapping(n, "budget",
                       {
                           {"global", d.rate_field("budget.global", b.global)},
                           {"per_host", d.rate_field("budget.per_host", b.per_host)},
                           {"workers", d.integer("budget.workers", b.workers)},
                           {"incident_share", d.real("budget.incident_share", b.incident_share)},
                           {"per_kind",
                            [&](const YAML::Node& m) {
                              d.named(m, "budget.per_kind",
                                      [&](const std::string& kind, const YAML::Node& v) {
                                        // A kind with no value adds no entry, so it differs from a
                                        // kind given a rate of zero.
                                        if (v.IsNull()) return;
                                        Rate r;
                                        // The path is a temporary string. That works because rate
                                        // uses it during the call and keeps no view of it, unlike
                                        // rate_field.
                                        if (d.rate(v, "budget.per_kind." + kind, r)) {
                                          b.per_kind[kind] = r;
                                        }
                                      });
                            }},
                       });
           }},
          {"checks",
           [&](const YAML::Node& n) {
             Checks& k = c.checks;
             d.mapping(
                 n, "checks",
                 {
                     {"confirm",
                      [&](const YAML::Node& m) {
                        if (m.IsNull()) return;
                        if (!m.IsSequence()) return d.wrong_kind(m, "checks.confirm", "a list");
                        // The list replaces the default delays: a file with one entry gets one
                        // confirmation run, not three. The first unreadable item ends the reading
                        // and leaves the defaults in place.
                        std::vector<Duration> got;
                        for (const auto& item : m) {
                          Duration v;
                          if (!d.duration(item, "checks.confirm", v)) return;
                          got.push_back(v);
                        }
                        k.confirm = std::move(got);
                      }},
                     {"failures", d.integer("checks.failures", k.failures)},
                     {"successes", d.integer("checks.successes", k.successes)},
                     {"slow", d.duration_field("checks.slow", k.slow)},
                     {"cert_warn_days", d.integer("checks.cert_warn_days", k.cert_warn_days)},
                     {"cert_notice_days", d.integer("checks.cert_notice_days", k.cert_notice_days)},
                     {"cert_alert_days", d.integer("checks.cert_alert_days", k.cert_alert_days)},
                     {"timeout", d.duration_field("checks.timeout", k.timeout)},
                     {"backoff", d.duration_field("checks.backoff", k.backoff)},
                     {"intervals",
                      [&](const YAML::Node& m) {
                        d.named(m, "checks.intervals",
                                [&](const std::string& kind, const YAML::Node& v) {
                                  if (v.IsNull()) return;
                                  Duration got;
                                  if (d.duration(v, "checks.intervals." + kind, got)) {
                                    // Writes into the map that Defaults filled, so a file naming
                                    // just http changes that interval and keeps those of the other
                                    // kinds.
                                    k.intervals[kind] = got;
                                  }
                                });
                      }},
                     {"user_agent", d.text("checks.user_agent", k.user_agent)},
                     {"evidence", d.integer("checks.evidence", k.evidence)},
                     {"ping", d.boolean("checks.ping", k.ping)},
                     {"paired", d.text("checks.paired", k.paired)},
                     {"paired_over", d.duration_field("checks.paired_over", k.paired_over)},
                 });
           }},
          {"retention",
           [&](const YAML::Node& n) {
             Retention& r = c.retention;
             d.mapping(n, "retention",
                       {
                           {"results", d.span_field("retention.results", r.results)},
                           {"metrics", d.span_field("retention.metrics", r.metrics)},
                           {"rollups", d.span_field("retention.rollups", r.rollups)},
                           {"history", d.span_field("retention.history", r.history)},
                           {"evidence", d.span_field("retention.evidence", r.evidence)},
                       });
           }},
          {"address_pool", d.texts("address_pool", c.address_pool)},
          {"resolvers", d.texts("resolvers", c.resolvers)},
          {"reference", d.texts("reference", c.reference)},
          {"trusted_proxies", d.texts("trusted_proxies", c.trusted_proxies)},
          {"maintenance_marker",
           [&](const YAML::Node& n) {
             Marker& m = c.maintenance_marker;
             d.mapping(n, "maintenance_marker",
                       {
                           {"header", d.text("maintenance_marker.header", m.header)},
                           {"value", d.text("maintenance_marker.value", m.value)},
                           {"body", d.text("maintenance_marker.body", m.body)},
                       });
           }},
          {"signatures_dir", d.text("signatures_dir", c.signatures_dir)},
          {"networks_dir", d.text("networks_dir", c.networks_dir)},
          {"mail",
           [&](const YAML::Node& n) {
             Mail& m = c.mail;
             d.mapping(n, "mail",
                       {
                           {"smtp", d.text("mail.smtp", m.smtp)},
                           {"from", d.text("mail.from", m.from)},
                           {"user", d.text("mail.user", m.user)},
                           {"password", d.text("mail.password", m.password)},
                       });
           }},
      });
}

// The line where the second document starts: its "---" marker when one precedes it.
int second_document_line(std::string_view bytes, const YAML::Node& doc) {
  int mark = doc.Mark().line;  // 0-based; -1 when unknown
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Running one past the end adds the last line even when no newline closes it, so lines holds at
  // least one entry.
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\n') {
      lines.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  // The mark is clamped to the last line to keep the index in range; with no mark the search
  // starts at the end of the file.
  int from = mark >= 0 ? std::min(mark, static_cast<int>(lines.size()) - 1)
                       : static_cast<int>(lines.size()) - 1;
  // Index 0 is left out: a marker on the first line opens the first document, not the second.
  for (int l = from; l >= 1; --l) {
    std::string_view t = lines[static_cast<size_t>(l)];
    // The marker must stand alone or be followed by a blank, so "----" or "---x" does not count;
    // the '\r' case covers files with CRLF line ends.
    if (base::starts_with(t, "---") &&
        (t.size() == 3 || t[3] == ' ' || t[3] == '\t' || t[3] == '\r')) {
      return l + 1;
    }
  }
  // With no marker found, the content's own line is given, or 0 when that is unknown too.
  return mark >= 0 ? mark + 1 : 0;
}

// Decodes the bytes over c. Problems come back in document order.
std::vector<Problem> decode_strict(std::string_view path, std::string_view bytes, Config& c) {
  std::string file(path);
  // A raw NUL is no YAML character, and the reader would end a value there without a word:
  // refused before reading, as an escaped one is in every text.
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    const auto line =
        1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    return {Problem{file, static_cast<int>(line), "contains a NUL byte"}};
  }
  std::vector<YAML::Node> docs;
  try {
    // LoadAll reads every document at once, so a syntax error in a later one is reported before
    // the count is looked at. Such an error is returned alone, as nothing has been decoded yet.
    docs = YAML::LoadAll(std::string(bytes));
  } catch (const YAML::Exception& e) {
    int line = e.mark.line >= 0 ? e.mark.line + 1 : 0;
    return {Problem{file, line, e.msg}};
  }
  // A file without a document is no error: c keeps its defaults, and Parse goes on to validate
  // them.
  if (docs.empty()) return {};
  if (docs.size() > 1) {
    return {Problem{file, second_document_line(bytes, docs[1]), "one document per file"}};
  }
  Decoder d(file);
  // yaml-cpp can also throw while nodes are being read, not just while parsing; catching it here
  // keeps Parse's promise to return problems.
  try {
    decode(d, docs[0], c);
  } catch (const YAML::Exception& e) {
    int line = e.mark.line >= 0 ? e.mark.line + 1 : 0;
    return {Problem{file, line, e.msg}};
  }
  // A refusal ends the walk early, so the collected list may be incomplete and is left out.
  if (d.fatal) return {*d.fatal};
  return std::move(d.collected);
}

}  // namespace

std::string Problem::text() const {
  if (line >= 1) return file + ":" + std::to_string(line) + ": " + msg;
  return file + ": " + msg;
}

std::string Problems::text() const {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += "\n";
    out += list[i].text();
  }
  return out;
}

base::Error Problems::error() const { return base::Error(base::ErrKind::invalid, text()); }

// Sets the file's fields one by one and leaves the override map alone. A field added to Config
// needs a line here as well, or a reset would keep its old value.
void Defaults(Config& c) {
  c.listen = "127.0.0.1:17460";
  c.public_url.clear();
  c.state = "/var/lib/kestrane/db";
  c.log_file.clear();
  c.debug_listen.clear();
  c.secret_key = "/etc/kestrane/secret.key";
  c.budget = Budget{};
  c.checks = Checks{};
  // Checks{} leaves confirm empty and ping absent, so both are filled in after the reset of the
  // struct.
  c.checks.confirm = {Duration{15s}, Duration{45s}};
  c.checks.ping = true;
  // In the order they are set; the file's entries join this map.
  const std::pair<const char*, base::Duration> intervals[] = {
      {"http", 5min},   {"paired", 1h},  {"redirect", 24h}, {"tls", 6h},    {"dns", 15min},
      {"ping", 10s},    {"port", 1min},  {"mysql", 1min},   {"rdap", 24h},  {"push", 1h},
      {"sitemap", 24h}, {"load", 1min},  {"raid", 1min},    {"temp", 1min}, {"uptime", 5min},
      {"disk", 5min},   {"smart", 5min},
  };
  for (const auto& [kind, d] : intervals) c.checks.intervals[kind] = Duration{d};
  c.retention = Retention{};
  c.address_pool.clear();
  c.resolvers.clear();
  c.reference.clear();
  c.trusted_proxies.clear();
  c.maintenance_marker = Marker{};
  c.signatures_dir.clear();
  c.networks_dir.clear();
  c.mail = Mail{};
  c.pool.clear();
  c.file.clear();
}

// The order matters: defaults first, so that missing keys keep them; then the decode; then
// validation, which runs on a cleanly decoded record and fills c.pool. A problem at one stage ends
// the work there, so decoding and validation problems do not appear together.
std::expected<Config, Problems> Parse(std::string_view path, std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) {
    return std::unexpected(Problems{{Problem{std::string(path), 0, kTooLarge}}});
  }
  Config c;
  Defaults(c);
  // Set after Defaults, which clears the field.
  c.file = std::string(path);
  if (auto problems = decode_strict(path, bytes, c); !problems.empty()) {
    return std::unexpected(Problems{std::move(problems)});
  }
  if (auto problems = internal::validate(c); !problems.empty()) {
    return std::unexpected(Problems{std::move(problems)});
  }
  // Config cannot be copied; the local is moved into the result.
  return c;
}

std::expected<Config, Problems> Load(const std::string& path) {
  // The problem names the file already: the message says only what failed.
  const auto failed = [&](std::string msg) {
    return std::unexpected(Problems{{Problem{path, 0, std::move(msg)}}});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open: " + base::errno_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed without losing data, so it is simply tried
      // again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and so change the reported reason.
      int e = errno;
      ::close(fd);
      return failed("read: " + base::errno_text(e));
    }
    // Zero bytes mean the end of the file; an empty file therefore reaches Parse as empty text and
    // yields the defaults, if they validate.
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // A configuration is a few kilobytes; a huge file (or an endless one) is refused before
    // the YAML reader spends minutes and gigabytes on it.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      // The test follows each read, so at most one buffer of 64 KiB is held beyond the limit.
      return failed(kTooLarge);
    }
  }
  ::close(fd);
  return Parse(path, bytes);
}

}  // namespace kestrane::config
