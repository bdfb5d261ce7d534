// The fleet verbs of the client: status, hosts, sites, monitors.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/client.hpp"

namespace kestrane::cmd::client {

namespace {

// Carries out the client's fleet commands by turning their arguments into API requests and
// printing the outcome. The usual path is to parse flags, build a path or JSON body, send it with
// call(), pull fields out of the answer through a Reader, ask r.check(), and only then print, so
// an answer that fails the check leaves no half-written output. Listing sites makes a second
// request, through hostNames, to show host names in place of ids. The show verbs skip the Reader,
// set json and leave the answer to call().
constexpr std::string_view kHostsUsage = "usage: kestrane hosts list | add | show | rm";
constexpr std::string_view kSitesUsage =
    "usage: kestrane sites list | add | show | mv | pause | resume | rm";
constexpr std::string_view kMonitorsUsage =
    "usage: kestrane monitors list | add | show | pause | resume | rm";

std::string joined(const std::vector<std::string>& items) { return base::join(items, ","); }

// Yields the whole query part including its "?", so it can only be appended to a path that has no
// query yet: "/hosts/web1" becomes "/hosts/web1?purge=1", or stays as it is.
std::string purge_query(bool purge) { return purge ? "?purge=1" : ""; }

}  // namespace

// Collects the complete report in one string before printing: a line of totals, then one line per
// host, each followed by indented lines for the entries in its "wrong" list.
Done Cli::status() {
  JSON a;
  if (auto d = call("GET", "/status", Body::none(), &a); !d) return d;
  Reader r;
  std::string text = fmt::format(
      "{} sites, {} targets \xE2\x80\x94 {} down, {} degraded, {} unknown\n", r.num(a, "sites"),
      r.num(a, "targets"), r.num(a, "down"), r.num(a, "degraded"), r.num(a, "unknown"));
  for (const JSON* h : r.list(a, "hosts")) {
    std::string name = r.str(*h, "name");
    // An entry with an empty name still gets a line of its own, under this label, so its sites are
    // not lost from the report.
    if (name.empty()) name = "(no host)";
    text += fmt::format("{} {} {} sites\n", pad(name, 28), pad(r.str(*h, "status"), 10),
                        r.num(*h, "sites"));
    for (const JSON* w : r.list(*h, "wrong")) {
      text +=
          fmt::format("  {} {} {} (since {})\n", pad(r.str(*w, "domain"), 26),
                      pad(r.str(*w, "status"), 10), r.str(*w, "reason"), ago(r.time(*w, "since")));
    }
  }
  // One check covers every read above, including those inside both loops, so it has to come after
  // the last read and before out().
  if (auto d = r.check(); !d) return d;
  out(text);
  return {};
}

// Picks the sub-verb by comparing strings from top to bottom; one that matches nothing falls
// through to the usage failure at the end. Success is the empty Done, and a failed call is handed
// back unchanged.
Done Cli::hosts(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    JSON a;
    if (auto d = call("GET", "/hosts", Body::none(), &a); !d) return d;
    Reader r;
    std::vector<std::vector<std::string>> rows{{"HOST", "STATUS", "SINCE", "ADDRESSES", "TAGS"}};
    for (const JSON* h : r.list(a, "hosts")) {
      rows.push_back({r.str(*h, "name"), r.str(*h, "status"), ago(r.time(*h, "status_since")),
                      joined(r.strs(*h, "addresses")), joined(r.strs(*h, "tags"))});
    }
    if (auto d = r.check(); !d) return d;
    table(rows);
    return {};
  }
  if (sub == "add" || sub == "put") {
    constexpr std::string_view usage =
        "usage: kestrane hosts add <name> [-addr a,b] [-tags x,y] "
        "[-note \xE2\x80\xA6]";
    FlagSet fs("hosts add");
    own(fs);
    std::string* addr = fs.string_flag("addr", "", "addresses, comma-separated");
    std::string* tags = fs.string_flag("tags", "", "tags, comma-separated");
    std::string* note = fs.string_flag("note", "", "a note");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) return failed(std::string(usage));
    // This refers into the vector held by pos, so pos must stay in scope until the final message
    // is formatted.
    const std::string& name = (*pos)[0];
    // All three fields are sent whether or not their flags were given, so leaving out -note sends
    // an empty note. The two lists go in with raw() because json_strings has already made JSON of
    // them; str() would turn them into quoted text.
    std::string body = base::JsonObject()
                           .raw("addresses", base::json_strings(split(*addr)))
                           .raw("tags", base::json_strings(split(*tags)))
                           .str("note", *note)
                           .text();
    JSON a;
    if (auto d = call("PUT", "/hosts/" + escape_segment(name), Body::json(body), &a); !d) {
      return d;
    }
    Reader r;
    // The same PUT serves a new and an existing host, and only this flag in the answer tells which
    // of the two words to print.
    bool created = r.flag(a, "created");
    if (auto d = r.check(); !d) return d;
    out(fmt::format("host {} {}\n", name, created ? "created" : "updated"));
    return {};
  }
  if (sub == "show") {
    if (args.size() != 1) return failed("usage: kestrane hosts show <name>");
    // Set before the call, and no JSON target is passed: show has no layout of its own, so the
    // answer is treated as it is under --json.
    json = true;
    return call("GET", "/hosts/" + escape_segment(args[0]), Body::none());
  }
  if (sub == "rm" || sub == "remove") {
    FlagSet fs("hosts rm");
    own(fs);
    bool* purge = fs.bool_flag("purge", false, "delete for good instead of archiving");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) return failed("usage: kestrane hosts rm <name> [-purge]");
    const std::string& name = (*pos)[0];
    // The name is escaped as a single path segment before the query is added, so a "/" or "?"
    // inside it cannot change which resource the DELETE addresses.
    std::string path = "/hosts/" + escape_segment(name) + purge_query(*purge);
    if (auto d = call("DELETE", path, Body::none()); !d) return d;
    out(fmt::format("host {} removed\n", name));
    return {};
  }
  return failed(std::string(kHostsUsage));
}

// Fetches id and name pairs for the HOST column of the site list. It has no way to report an
// error: a failed request or an unreadable answer gives an empty list, and the caller then shows
// blank host names instead of failing.
std::vector<std::pair<int64_t, std::string>> Cli::hostNames() {
  bool was = json;
  // The lookup needs the parsed answer whatever the user asked for, so json is switched off for
  // this one call. It is put back before the result is looked at, which means the early return
  // below cannot leave it changed.
  json = false;
  JSON a;
  Done d = call("GET", "/hosts", Body::none(), &a);
  json = was;
  std::vector<std::pair<int64_t, std::string>> names;
  if (!d) return names;
  Reader r;
  for (const JSON* h : r.list(a, "hosts")) names.emplace_back(r.num(*h, "id"), r.str(*h, "name"));
  // A list that fails the check is dropped whole, so no partly read names reach the table.
  if (!r.check()) names.clear();
  return names;
}

namespace {

// Looks an id up by linear scan. Id 0 stands for no host and gives an empty name without a search;
// an id that is not in the list gives the same. With names {{3, "web1"}}, 3 gives "web1" and 7
// gives "".
std::string name_of(const std::vector<std::pair<int64_t, std::string>>& names, int64_t id) {
  if (id == 0) return "";
  for (const auto& [k, v] : names) {
    if (k == id) return v;
  }
  return "";
}

}  // namespace

Done Cli::sites(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    FlagSet fs("sites list");
    own(fs);
    std::string* host = fs.string_flag("host", "", "on this host");
    std::string* status = fs.string_flag("status", "", "with this status");
    std::string* tag = fs.string_flag("tag", "", "with this tag");
    // The parser's own message is passed on here, where the other flag-taking sub-verbs answer
    // with their usage line.
    if (auto pos = parse(fs, args); !pos) return failed(pos.error().message());
    // The three filters are always present, empty when not given: -host web1 alone gives
    // "/sites?host=web1&status=&tag=". Each value is escaped for a query, so an "&" in a tag does
    // not start a new parameter.
    std::string path = "/sites?host=" + escape_query(*host) + "&status=" + escape_query(*status) +
                       "&tag=" + escape_query(*tag);
    JSON a;
    if (auto d = call("GET", path, Body::none(), &a); !d) return d;
    Reader r;
    std::vector<const JSON*> list = r.list(a, "sites");
    // Checked before hostNames so that an unreadable site list ends the command without the second
    // request. The list holds pointers rather than copies, so keep the answer alive and unchanged
    // until the rows are built.
    if (auto d = r.check(); !d) return d;
    auto names = hostNames();
    std::vector<std::vector<std::string>> rows{
        {"SITE", "TYPE", "HOST", "STATUS", "SINCE", "REASON"}};
    for (const JSON* s : list) {
      rows.push_back({r.str(*s, "domain"), r.str(*s, "type"), name_of(names, r.num(*s, "host")),
                      r.str(*s, "status"), ago(r.time(*s, "status_since")),
                      r.str(*s, "status_reason")});
    }
    // The first check only saw the list itself; this second one covers the fields read from each
    // site in the loop.
    if (auto d = r.check(); !d) return d;
    table(rows);
    return {};
  }
  if (sub == "add" || sub == "put") {
    constexpr std::string_view usage =
        "usage: kestrane sites add <domain> [-host name] [-type t] [-parent id] [-customer id] "
        "[-tags x,y] [-no-preset]\n"
        "  -no-preset: no monitor is made now; a hosted site with no monitor still gets its "
        "preset at the next housekeeping pass (within a minute), so pause the site to keep it "
        "unwatched";
    FlagSet fs("sites add");
    own(fs);
    std::string* host = fs.string_flag("host", "", "the host it is served from");
    std::string* type = fs.string_flag("type", "principal", "principal | alias | subdomain");
    int64_t* parent = fs.int_flag("parent", 0, "the parent site's id (alias, subdomain)");
    int64_t* customer = fs.int_flag("customer", 0, "the owning customer's id");
    std::string* tags = fs.string_flag("tags", "", "tags, comma-separated");
    bool* no_preset = fs.bool_flag(
        "no-preset", false,
        "make no monitor now (a hosted site with none gets its preset at the next housekeeping "
        "pass; pause the site to keep it unwatched)");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) return failed(std::string(usage));
    const std::string& domain = (*pos)[0];
    std::string body = base::JsonObject()
                           .str("host_name", *host)
                           .str("type", *type)
                           .num("parent_site", *parent)
                           .num("customer", *customer)
                           .raw("tags", base::json_strings(split(*tags)))
                           .raw("preset", *no_preset ? "false" : "true")
                           .text();
    JSON a;
    if (auto d = call("PUT", "/sites/" + escape_segment(domain), Body::json(body), &a); !d) {
      return d;
    }
    Reader r;
    bool created = r.flag(a, "created");
    size_t made = 0;
    // Only the number of entries matters, so the value is taken as it comes and its shape tested
    // by hand. An array of two gives "2 monitors created", null counts as none, and anything else
    // fails with the type that was found.
    const JSON& list = r.any(a, "monitors_created");
    if (list.is_array()) {
      made = list.size();
    } else if (!list.is_null()) {
      return failed("decode answer: cannot read " + std::string(list.type_name()) +
                    " \"monitors_created\" as a list");
    }
    if (auto d = r.check(); !d) return d;
    out(fmt::format("site {} {}, {} monitors created\n", domain, created ? "created" : "updated",
                    made));
    return {};
  }
  if (sub == "mv" || sub == "move") {
    if (args.size() != 2) return failed("usage: kestrane sites mv <domain> <host>");
    // Moving is the same PUT as add with a much smaller body: just the new host, and preset false
    // so that the request does not ask for a preset monitor.
    std::string body = base::JsonObject().str("host_name", args[1]).raw("preset", "false").text();
    if (auto d = call("PUT", "/sites/" + escape_segment(args[0]), Body::json(body)); !d) return d;
    out(fmt::format("site {} now on {}\n", args[0], args[1]));
    return {};
  }
  if (sub == "show") {
    if (args.size() != 1) return failed("usage: kestrane sites show <domain>");
    json = true;
    return call("GET", "/sites/" + escape_segment(args[0]), Body::none());
  }
  if (sub == "pause" || sub == "resume") {
    if (args.size() != 1) return failed(fmt::format("usage: kestrane sites {} <domain>", sub));
    // The sub-verb doubles as the last path segment and, with a "d" added, as the word in the
    // message: "pause" gives "paused" and "resume" gives "resumed". A new verb in this branch has
    // to fit both uses.
    std::string path = "/sites/" + escape_segment(args[0]) + "/" + std::string(sub);
    if (auto d = call("POST", path, Body::none()); !d) return d;
    out(fmt::format("site {} {}d\n", args[0], sub));
    return {};
  }
  if (sub == "rm" || sub == "remove") {
    FlagSet fs("sites rm");
    own(fs);
    bool* purge = fs.bool_flag("purge", false, "delete for good instead of archiving");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) return failed("usage: kestrane sites rm <domain> [-purge]");
    const std::string& domain = (*pos)[0];
    std::string path = "/sites/" + escape_segment(domain) + purge_query(*purge);
    if (auto d = call("DELETE", path, Body::none()); !d) return d;
    out(fmt::format("site {} removed\n", domain));
    return {};
  }
  return failed(std::string(kSitesUsage));
}

// Follows the same scheme as hosts and sites, except that pause, resume and rm print no message
// here and simply return what call() gives.
Done Cli::monitors(std::string_view sub, std::span<const std::string> args) {
  if (is_list(sub)) {
    JSON a;
    if (auto d = call("GET", "/monitors?checks=1", Body::none(), &a); !d) return d;
    Reader r;
    std::vector<std::vector<std::string>> rows{
        {"ID", "NAME", "TARGET", "EVERY", "STATE", "LAST", "DETAIL"}};
    for (const JSON* m : r.list(a, "monitors")) {
      // The value is read twice: as it is, to tell whether the monitor has a check at all, and
      // then as an object for its fields. The has_check tests below keep fields from being read
      // when the check is null; the columns then show "-" or stay empty.
      const JSON& check = r.any(*m, "check");
      bool has_check = !check.is_null();
      const JSON& c = r.obj(*m, "check");
      std::string state = has_check ? r.str(c, "state") : "-";
      // Being disabled outranks the last known state: a monitor with enabled false shows "paused"
      // whatever its check says, while LAST and DETAIL still come from that check.
      if (!r.flag(*m, "enabled")) state = "paused";
      rows.push_back(
          {std::to_string(r.num(*m, "id")), r.str(*m, "name"), std::to_string(r.num(*m, "target")),
           base::duration_text(std::chrono::seconds(r.num(*m, "interval"))), state,
           has_check ? ago(r.time(c, "last_run")) : "-", has_check ? r.str(c, "last_error") : ""});
    }
    if (auto d = r.check(); !d) return d;
    table(rows);
    return {};
  }
  if (sub == "add") {
    constexpr std::string_view usage =
        "usage: kestrane monitors add <name> -kind k -params '{\xE2\x80\xA6}' [-site id] "
        "[-host id] [-interval s] [-channels 1,2]";
    FlagSet fs("monitors add");
    own(fs);
    std::string* kind = fs.string_flag("kind", "http", "http | tls | port | ping | dns");
    std::string* params =
        fs.string_flag("params", "{}",
                       "the target's params as JSON (http: url\xE2\x80\xA6; port: host, port; "
                       "\xE2\x80\xA6)");
    int64_t* site = fs.int_flag("site", 0, "pin to a site id");
    int64_t* host = fs.int_flag("host", 0, "pin to a host id");
    int64_t* interval = fs.int_flag("interval", 0, "seconds");
    std::string* channels = fs.string_flag("channels", "", "channel ids, comma-separated");
    auto pos = parse(fs, args);
    if (!pos || pos->size() != 1) return failed(std::string(usage));
    // The user's text is put into the body with raw(), so it must be valid JSON by itself. Parsing
    // it first turns a typing mistake into a "params:" error before any request is sent.
    auto p = compact_json(*params);
    if (!p) return failed("params: " + p.error().message());
    // Built apart and then nested with raw(), so it arrives as an object: -kind port -params
    // '{"port":22}' gives "target":{"kind":"port","params":{"port":22}}. A site, host or interval
    // that was not given goes out as 0.
    std::string target = base::JsonObject().str("kind", *kind).raw("params", *p).text();
    std::string body = base::JsonObject()
                           .str("name", (*pos)[0])
                           .num("site", *site)
                           .num("host", *host)
                           .num("interval", *interval)
                           .raw("channels", id_list(*channels))
                           .raw("target", target)
                           .text();
    JSON a;
    if (auto d = call("POST", "/monitors", Body::json(body), &a); !d) return d;
    Reader r;
    int64_t id = r.num(r.obj(a, "monitor"), "id");
    std::string warning = r.str(a, "warning");
    if (auto d = r.check(); !d) return d;
    out(fmt::format("monitor #{} created\n", id));
    // A warning does not undo the creation, so it goes to err after the normal message and the
    // verb still succeeds.
    if (!warning.empty()) err(fmt::format("  warning: {}\n", warning));
    return {};
  }
  if (sub == "show") {
    if (args.size() != 1) return failed("usage: kestrane monitors show <id>");
    json = true;
    return call("GET", "/monitors/" + escape_segment(args[0]), Body::none());
  }
  if (sub == "pause" || sub == "resume") {
    if (args.size() != 1) return failed(fmt::format("usage: kestrane monitors {} <id>", sub));
    return call("POST", "/monitors/" + escape_segment(args[0]) + "/" + std::string(sub),
                Body::none());
  }
  // Only "rm" is matched here, without the "remove" spelling, and there is no purge choice as
  // there is for hosts and sites.
  if (sub == "rm") {
    if (args.size() != 1) return failed("usage: kestrane monitors rm <id>");
    return call("DELETE", "/monitors/" + escape_segment(args[0]), Body::none());
  }
  return failed(std::string(kMonitorsUsage));
}

}  // namespace kestrane::cmd::client
