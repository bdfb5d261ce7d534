// The history and administration verbs of the client: incidents, events, results, import,
// export, token, channels, windows, customers.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/client.hpp"

namespace kestrane::cmd::client {

namespace {

// A span rounded to the nearest second, halves away from zero.
base::Duration round_second(base::Duration d) {
  constexpr int64_t s = 1'000'000'000;
  int64_t n = d.count();
  // Division truncates toward zero, so the remainder r has the sign of d and the two tests below
  // cannot both hold. 1.5 s gives q = 1, r = 500,000,000 and rounds to 2 s; -1.5 s gives q = -1, r
  // = -500,000,000 and rounds to -2 s; 1.4 s stays at 1 s.
  int64_t q = n / s, r = n % s;
  if (r >= s / 2) ++q;
  if (r <= -s / 2) --q;
  return std::chrono::seconds(q);
}

// Nanoseconds as milliseconds with one decimal, "-" when nothing was measured.
std::string millis(int64_t ns) {
  // Reader gives 0 for a missing or null field, so a timing absent from the answer shows as "-"
  // and not as "0.0". A value of 1,234,567 ns comes out as "1.2".
  if (ns == 0) return "-";
  return fmt::format("{:.1f}", static_cast<double>(ns) / 1e6);
}

std::string id_text(int64_t id) { return std::to_string(id); }

// Every item of a list the server answers in pages: each page is asked for with before= the
// "next" of the page before, until one comes without it (or names a page already read). In
// JSON mode the first page is printed as it came, its "next" telling how to go on.
Done all_pages(Cli& cli, const std::string& path, std::string_view key, std::vector<JSON>& items) {
  // The query is appended below with "?before=", so path must come without a query of its own.
  std::string at = path;
  // The cursors already followed. Without this set, a "next" that repeats an earlier value would
  // keep the loop running forever.
  std::set<int64_t> asked;
  for (;;) {
    JSON a;
    // In JSON mode this returns on the first pass: call prints the page and ends as
    // Failure::printed, which the callers hand on unchanged, so their tables are never built.
    if (auto d = cli.call("GET", at, Body::none(), &a); !d) return d;
    Reader r;
    // The pointers from list refer to a, which is destroyed at the end of each pass, so the items
    // are copied out. They are appended before check runs; after a failure items may hold part of
    // the listing, and callers must not use it.
    for (const JSON* item : r.list(a, key)) items.push_back(*item);
    const int64_t next = r.num(a, "next");
    if (auto d = r.check(); !d) return d;
    // A missing or null "next" reads as 0 and ends the listing. If the pages answer 40, 20 and
    // then 20 again, the second insert of 20 fails and the loop stops after the third page.
    if (next <= 0 || !asked.insert(next).second) return {};
    at = path + "?before=" + std::to_string(next);
  }
}

}  // namespace

// Either acknowledges one incident or lists them, depending on -ack. Nothing is written to
// standard output before call has succeeded, which keeps a help run free of stray output and
// leaves the JSON answer as the sole output in JSON mode.
Done Cli::incidents(std::span<const std::string> args) {
  FlagSet fs("incidents");
  own(fs);
  bool* all = fs.bool_flag("all", false, "resolved ones too");
  std::string* site = fs.string_flag("site", "", "of this site");
  std::string* host = fs.string_flag("host", "", "of this host");
  int64_t* ack = fs.int_flag("ack", 0, "acknowledge this incident id");
  std::string* note = fs.string_flag("note", "", "the acknowledgement's note");
  if (auto pos = parse(fs, args); !pos) return failed(pos.error().message());
  // 0 is the flag's default and stands for "not given". With an id present, the listing filters
  // are not looked at. The note is sent even when empty.
  if (*ack != 0) {
    std::string body = base::JsonObject().str("note", *note).text();
    // The outcome must be handed on before the confirmation is written: in JSON mode a successful
    // call also comes back as an error value, so the plain line below stays out of the JSON
    // output.
    if (auto d = call("POST", fmt::format("/incidents/{}/ack", *ack), Body::json(body)); !d) {
      return d;
    }
    out(fmt::format("incident #{} acknowledged\n", *ack));
    return {};
  }
  // Both filters are sent every time, with an empty value when the flag was not given. Escaping
  // keeps a "&" or "=" typed in a name inside its own parameter.
  std::string path = "/incidents?site=" + escape_query(*site) + "&host=" + escape_query(*host);
  if (!*all) path += "&open=1";
  JSON a;
  if (auto d = call("GET", path, Body::none(), &a); !d) return d;
  Reader r;
  std::vector<std::vector<std::string>> rows{
      {"ID", "SUBJECT", "KIND", "SEVERITY", "OPENED", "DURATION", "ACK", "CAUSE"}};
  for (const JSON* i : r.list(a, "incidents")) {
    std::string subject = r.str(*i, "subject");
    // Parent 0, which is also what a missing field reads as, means the incident stands alone.
    // Otherwise the subject gets a suffix: parent 12 adds " (under #12)".
    if (int64_t parent = r.num(*i, "parent"); parent != 0) {
      subject += fmt::format(" (under #{})", parent);
    }
    base::Time opened = r.time(*i, "opened");
    base::Time resolved = r.time(*i, "resolved");
    // A missing "resolved" reads as the zero time and marks an incident still open, whose age is
    // taken against the command's clock. A resolved one shows its own length, rounded to whole
    // seconds, which no longer depends on the clock.
    std::string duration =
        base::is_zero(resolved)
            ? ago(opened)
            : base::duration_text(round_second(resolved - opened)) + " (resolved)";
    // The summary is preferred, and the cause fills the column only when the summary is empty or
    // absent.
    std::string cause = r.str(*i, "summary");
    if (cause.empty()) cause = r.str(*i, "cause");
    // The reader's own side's acknowledgement, and beside it the customer's as the customer's.
    std::string acked = r.str(*i, "acked_by");
    // Looked up directly, so unlike the Reader's fields this key is matched with exact case, and
    // an absent or non-object value is skipped without a decoding failure. The local own hides the
    // member function of that name inside this block.
    if (auto own = i->find("customer_ack"); own != i->end() && own->is_object()) {
      const std::string by = own->value("by", "");
      // The std::string in the middle is what makes the + valid, since two character pointers
      // cannot be added. With acked "ops" and by "web" the cell reads "ops, customer: web"; with
      // both empty it reads "customer: yes".
      acked += (acked.empty() ? "" : ", ") + std::string("customer: ") + (by.empty() ? "yes" : by);
    }
    rows.push_back({id_text(r.num(*i, "id")), subject, r.str(*i, "kind"), r.str(*i, "severity"),
                    local_minute(opened), duration, acked, cause});
  }
  // This has to follow the last read through r. A field of the wrong type does not stop the loop,
  // so the rows built so far may hold substitute values until this test has passed.
  if (auto d = r.check(); !d) return d;
  table(rows);
  return {};
}

Done Cli::events(std::span<const std::string> args) {
  FlagSet fs("events");
  own(fs);
  std::string* kind =
      fs.string_flag("kind", "", "of this kind (audit, site.status, incident.opened\xE2\x80\xA6)");
  std::string* since = fs.string_flag("since", "-24h", "since (RFC 3339, a date, or -24h)");
  int64_t* limit = fs.int_flag("limit", 100, "at most");
  if (auto pos = parse(fs, args); !pos) return failed(pos.error().message());
  // The since text is passed on without being interpreted here. Escaping matters for a time with
  // an offset: the "+" of "+02:00" becomes "%2B", where a bare "+" in a query is commonly read as
  // a space. "-24h" passes through unchanged.
  std::string path = fmt::format("/events?kind={}&since={}&limit={}", escape_query(*kind),
                                 escape_query(*since), *limit);
  JSON a;
  if (auto d = call("GET", path, Body::none(), &a); !d) return d;
  Reader r;
  std::vector<std::vector<std::string>> rows{{"TIME", "KIND", "SEVERITY", "ACTOR", "SUMMARY"}};
  for (const JSON* e : r.list(a, "events")) {
    rows.push_back({local_second(r.time(*e, "ts")), r.str(*e, "kind"), r.str(*e, "severity"),
                    r.str(*e, "actor"), r.str(*e, "summary")});
  }
  if (auto d = r.check(); !d) return d;
  table(rows);
  return {};
}

Done Cli::results(std::span<const std::string> args) {
  FlagSet fs("results");
  own(fs);
  std::string* since = fs.string_flag("since", "-1h", "since (RFC 3339, a date, or -1h)");
  int64_t* limit = fs.int_flag("limit", 50, "at most");
  auto pos = parse(fs, args);
  // The order of the two tests matters: pos holds no list when parsing failed, so its size may be
  // read only after the first test. Both cases end in the same usage text in place of the parser's
  // message.
  if (!pos || pos->size() != 1) {
    return failed("usage: kestrane results <target-id> [--since -1h] [--limit n]");
  }
  // The target id is typed text placed inside the path, so it is escaped as a segment: "7/x"
  // becomes "7%2Fx" and cannot add a path level.
  std::string path = fmt::format("/targets/{}/results?since={}&limit={}&desc=1",
                                 escape_segment((*pos)[0]), escape_query(*since), *limit);
  JSON a;
  if (auto d = call("GET", path, Body::none(), &a); !d) return d;
  Reader r;
  std::vector<std::vector<std::string>> rows{{"TIME", "FAM", "PAIR", "STATUS", "HTTP", "RTT",
                                              "TTFB", "WAIT", "TOTAL", "ADDRESS", "DETAIL"}};
  for (const JSON* x : r.list(a, "results")) {
    // The timing fields are nanosecond counts that millis turns into milliseconds, with "-" for 0.
    // The family and HTTP status go through id_text, so a missing one shows as "0".
    rows.push_back({local_second(r.time(*x, "ts")), id_text(r.num(*x, "family")), r.str(*x, "pair"),
                    r.str(*x, "status"), id_text(r.num(*x, "http_status")),
                    millis(r.num(*x, "rtt")), millis(r.num(*x, "t_ttfb")),
                    millis(r.num(*x, "t_wait")), millis(r.num(*x, "t_total")), r.str(*x, "address"),
                    r.str(*x, "error")});
  }
  if (auto d = r.check(); !d) return d;
  table(rows);
  return {};
}

Done Cli::importFile(std::span<const std::string> args) {
  if (args.size() != 1) return failed("usage: kestrane import <file.yaml> (- for stdin)");
  // A lone "-" selects standard input, read through Io so that a test can supply it. A file
  // actually called "-" has to be given as "./-".
  auto bytes = args[0] == "-" ? io.read_stdin() : base::read_file(args[0]);
  if (!bytes) return failed(bytes.error().message());
  JSON a;
  // The bytes are moved into the body because nothing needs them afterwards. They go out as raw
  // YAML, without being parsed here.
  if (auto d = call("POST", "/import", Body::raw(std::move(*bytes)), &a); !d) return d;
  Reader r;
  std::string counts = fmt::format("applied: {} hosts, {} sites, {} monitors\n", r.num(a, "hosts"),
                                   r.num(a, "sites"), r.num(a, "monitors"));
  std::vector<std::string> problems = r.strs(a, "problems");
  if (auto d = r.check(); !d) return d;
  out(counts);
  for (const auto& p : problems) err(fmt::format("  problem: {}\n", p));
  // The counts are printed first because an import can succeed in part: accepted entries stay
  // counted while each problem goes to standard error. Returning a failure then makes the exit
  // status 1, so a script notices the incomplete import.
  if (!problems.empty()) return failed("some entries were not applied");
  return {};
}

Done Cli::exportFile() {
  // With JSON mode on, call would print the answer itself and never fill bytes, so --json is
  // overridden to get the export unchanged. The setting is not restored, which is fine as a Cli
  // runs one command.
  json = false;
  std::string bytes;
  if (auto d = call("GET", "/export", Body::none(), nullptr, &bytes); !d) return d;
  out(bytes);
  return {};
}

Done Cli::tokens(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    JSON a;
    if (auto d = call("GET", "/tokens", Body::none(), &a); !d) return d;
    Reader r;
    std::vector<std::vector<std::string>> rows{
        {"ID", "PREFIX", "LABEL", "SCOPE", "LAST USED", "EXPIRES"}};
    for (const JSON* t : r.list(a, "tokens")) {
      // The scope is shown as the compact JSON the service sent, or "null" when absent. The
      // replace handler makes dump substitute invalid UTF-8, where the default handler would
      // throw.
      const JSON& scope = r.any(*t, "scope");
      base::Time expires = r.time(*t, "expires");
      rows.push_back(
          {id_text(r.num(*t, "id")), r.str(*t, "prefix") + "\xE2\x80\xA6", r.str(*t, "label"),
           scope.dump(-1, ' ', false, JSON::error_handler_t::replace), ago(r.time(*t, "last_used")),
           base::is_zero(expires) ? "-" : local_date(expires)});
    }
    if (auto d = r.check(); !d) return d;
    table(rows);
    return {};
  }
  // Both names lead to the same request, and exactly one positional argument, the label, is
  // required.
  if (sub == "create" || sub == "mint") {
    FlagSet fs("token create");
    own(fs);
    std::string* scope = fs.string_flag("scope", "global", "global | host | customer | site");
    std::string* hosts = fs.string_flag("hosts", "", "host names (scope host), comma-separated");
    std::string* customers =
        fs.string_flag("customers", "", "customer ids (scope customer), comma-separated");
    std::string* sites = fs.string_flag("sites", "", "domains (scope site), comma-separated");
    bool* rw = fs.bool_flag("rw", false, "read-write (read-only by default)");
    std::string* expires = fs.string_flag("expires", "", "RFC 3339 or a duration like 720h");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) {
      return failed(
          "usage: kestrane token create <label> [-scope host -hosts a,b] [-rw] [-expires 720h]");
    }
    // Fields added with raw are spliced in as they stand, so each must already be valid JSON; str
    // does the encoding for plain text. All three lists are sent whatever the scope is. For -hosts
    // "a, ,b" the split leaves two names, a and b.
    std::string body = base::JsonObject()
                           .str("label", (*pos)[0])
                           .str("scope", *scope)
                           .raw("hosts", base::json_strings(split(*hosts)))
                           .raw("customers", id_list(*customers))
                           .raw("sites", base::json_strings(split(*sites)))
                           .raw("write", *rw ? "true" : "false")
                           .str("expires", *expires)
                           .text();
    JSON a;
    if (auto d = call("POST", "/tokens", Body::json(body), &a); !d) return d;
    Reader r;
    std::string secret = r.str(a, "secret");
    // A missing "token" object reads as an empty one, so the id becomes 0 rather than a failed
    // lookup.
    int64_t id = r.num(r.obj(a, "token"), "id");
    if (auto d = r.check(); !d) return d;
    // The secret alone goes to standard output, so that a shell can capture it.
    out(secret + "\n");
    err(fmt::format("token #{} created, shown once\n", id));
    return {};
  }
  if (sub == "revoke" || sub == "rm") {
    if (args.size() != 1) return failed("usage: kestrane token revoke <id>");
    // The result of call is returned directly, so a successful revocation prints nothing outside
    // JSON mode.
    return call("DELETE", "/tokens/" + escape_segment(args[0]), Body::none());
  }
  if (sub == "init") {
    return failed("`kestrane token init` runs on the server, against the state directory");
  }
  return failed("usage: kestrane token list | create | revoke | init");
}

Done Cli::channels(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    std::vector<JSON> listed;
    // The pages are gathered completely before the table is built, because table needs every row
    // to find the column widths.
    if (auto d = all_pages(*this, "/channels", "channels", listed); !d) return d;
    Reader r;
    std::vector<std::vector<std::string>> rows{
        {"ID", "NAME", "KIND", "OWNER", "ENABLED", "LAST", "OUTCOME"}};
    for (const JSON& c : listed) {
      rows.push_back({id_text(r.num(c, "id")), r.str(c, "name"), r.str(c, "kind"),
                      id_text(r.num(c, "owner")), r.flag(c, "enabled") ? "true" : "false",
                      ago(r.time(c, "last_test")), r.str(c, "last_outcome")});
    }
    if (auto d = r.check(); !d) return d;
    table(rows);
    return {};
  }
  if (sub == "add" || sub == "put") {
    FlagSet fs("channels add");
    own(fs);
    std::string* kind = fs.string_flag("kind", "", "discord | email | webhook | ntfy");
    std::string* config = fs.string_flag("config", "{}", "the channel's config as JSON");
    auto pos = parse(fs, args);
    // The kind has no usable default, so leaving it out is treated like a missing name and stops
    // the command before any request.
    if (!pos || pos->size() != 1 || kind->empty()) {
      return failed(
          "usage: kestrane channels add <name> -kind discord -config "
          "'{\"webhook\":\"\xE2\x80\xA6\"}'");
    }
    // The config is embedded with raw below, so it must be proved to be JSON first. Text that does
    // not parse is reported here with the parser's complaint, and no request is sent.
    auto c = compact_json(*config);
    if (!c) return failed("config: " + c.error().message());
    const std::string& name = (*pos)[0];
    std::string body = base::JsonObject().str("kind", *kind).raw("config", *c).text();
    // The name travels only in the URL, escaped as one segment, while the body carries just the
    // kind and the config.
    if (auto d = call("PUT", "/channels/" + escape_segment(name), Body::json(body)); !d) return d;
    out(fmt::format("channel {} saved\n", name));
    return {};
  }
  if (sub == "test") {
    if (args.size() != 1) return failed("usage: kestrane channels test <name>");
    std::string path = "/channels/" + escape_segment(args[0]) + "/test";
    if (auto d = call("POST", path, Body::none()); !d) return d;
    out(fmt::format("channel {}: test sent\n", args[0]));
    return {};
  }
  if (sub == "rm") {
    if (args.size() != 1) return failed("usage: kestrane channels rm <name>");
    return call("DELETE", "/channels/" + escape_segment(args[0]), Body::none());
  }
  return failed("usage: kestrane channels list | add | test | rm");
}

Done Cli::windows(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    std::vector<JSON> listed;
    if (auto d = all_pages(*this, "/windows", "windows", listed); !d) return d;
    Reader r;
    std::vector<std::vector<std::string>> rows{{"ID", "SCOPE", "FROM", "TO", "MODE", "BY", "NOTE"}};
    for (const JSON& w : listed) {
      // A zero end time, from a missing or null "to", marks a window without a fixed end, shown as
      // "condition" in the TO column.
      base::Time to = r.time(w, "to");
      rows.push_back({id_text(r.num(w, "id")),
                      fmt::format("{} #{}", r.str(w, "scope_kind"), r.num(w, "scope_ref")),
                      local_minute(r.time(w, "from")),
                      base::is_zero(to) ? "condition" : local_minute(to), r.str(w, "mode"),
                      r.str(w, "declared_by"), r.str(w, "note")});
    }
    if (auto d = r.check(); !d) return d;
    table(rows);
    return {};
  }
  if (sub == "add" || sub == "declare") {
    FlagSet fs("windows add");
    own(fs);
    std::string* site = fs.string_flag("site", "", "a site's domain");
    std::string* host = fs.string_flag("host", "", "a host's name");
    bool* all = fs.bool_flag("all", false, "everything");
    std::string* span = fs.string_flag("for", "1h", "duration");
    std::string* note = fs.string_flag("note", "", "why");
    if (auto pos = parse(fs, args); !pos) return failed(pos.error().message());
    // Site, host and all are sent together without checking which were given, and the duration
    // goes as typed, so judging the combination and reading "1h" are left to the service.
    std::string body = base::JsonObject()
                           .str("site", *site)
                           .str("host", *host)
                           .raw("all", *all ? "true" : "false")
                           .str("duration", *span)
                           .str("note", *note)
                           .text();
    JSON a;
    if (auto d = call("POST", "/windows", Body::json(body), &a); !d) return d;
    Reader r;
    // w refers into a, or to an empty object when "window" is absent, so a has to outlive the
    // reads below.
    const JSON& w = r.obj(a, "window");
    int64_t id = r.num(w, "id");
    base::Time to = r.time(w, "to");
    if (auto d = r.check(); !d) return d;
    out(fmt::format("window #{} open until {}\n", id, local_clock(to)));
    return {};
  }
  if (sub == "close" || sub == "rm") {
    if (args.size() != 1) return failed("usage: kestrane windows close <id>");
    return call("DELETE", "/windows/" + escape_segment(args[0]), Body::none());
  }
  return failed("usage: kestrane windows list | add | close");
}

Done Cli::customers(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    JSON a;
    if (auto d = call("GET", "/customers", Body::none(), &a); !d) return d;
    Reader r;
    // Keeps the numeric id beside the finished cells, since sorting on the text would put "10"
    // before "9".
    struct Row {
      int64_t id;
      std::vector<std::string> cells;
    };
    std::vector<Row> list;
    for (const JSON* c : r.list(a, "customers")) {
      int64_t id = r.num(*c, "id");
      list.push_back({id,
                      {id_text(id), r.str(*c, "kind"), id_text(r.num(*c, "parent")),
                       r.str(*c, "name"), r.str(*c, "status")}});
    }
    if (auto d = r.check(); !d) return d;
    // Applies to the table alone: in JSON mode call has already printed the answer in the
    // service's order. The stable sort keeps customers with equal ids in the order they arrived.
    std::stable_sort(list.begin(), list.end(),
                     [](const Row& x, const Row& y) { return x.id < y.id; });
    std::vector<std::vector<std::string>> rows{{"ID", "KIND", "PARENT", "NAME", "STATUS"}};
    for (auto& row : list) rows.push_back(std::move(row.cells));
    table(rows);
    return {};
  }
  if (sub == "add") {
    FlagSet fs("customers add");
    own(fs);
    std::string* kind = fs.string_flag("kind", "customer", "customer | reseller");
    int64_t* parent = fs.int_flag("parent", 0, "the reseller's id");
    std::string* company = fs.string_flag("company", "", "company");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) {
      return failed(
          "usage: kestrane customers add <name> [-kind reseller] [-parent id] "
          "[-company \xE2\x80\xA6]");
    }
    std::string body = base::JsonObject()
                           .str("name", (*pos)[0])
                           .str("kind", *kind)
                           .num("parent", *parent)
                           .str("company", *company)
                           .text();
    JSON a;
    if (auto d = call("POST", "/customers", Body::json(body), &a); !d) return d;
    Reader r;
    int64_t id = r.num(r.obj(a, "customer"), "id");
    if (auto d = r.check(); !d) return d;
    out(fmt::format("customer #{} created\n", id));
    return {};
  }
  if (sub == "show") {
    if (args.size() != 1) return failed("usage: kestrane customers show <id>");
    // There is no table form for a single customer, so JSON mode is forced and call prints the
    // answer. It then returns Failure::printed, which counts as success.
    json = true;
    return call("GET", "/customers/" + escape_segment(args[0]), Body::none());
  }
  if (sub == "identity") {
    FlagSet fs("customers identity");
    own(fs);
    int64_t* host = fs.int_flag("host", 0, "the host id for a panel login");
    auto pos = parse(fs, args);
    // The three positional arguments have fixed places: the first, the customer id, goes into the
    // URL; the second and third become the body's kind and value. The host is sent as 0 when the
    // flag is absent.
    if (!pos || pos->size() != 3) {
      return failed(
          "usage: kestrane customers identity <customer-id> <kind> <value> [-host id]  (kind: "
          "plesk-login | external)");
    }
    std::string body =
        base::JsonObject().str("kind", (*pos)[1]).str("value", (*pos)[2]).num("host", *host).text();
    return call("POST", "/customers/" + escape_segment((*pos)[0]) + "/identities",
                Body::json(body));
  }
  return failed("usage: kestrane customers list | add | identity | show");
}

}  // namespace kestrane::cmd::client
