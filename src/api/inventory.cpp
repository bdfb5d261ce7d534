// The inventory routes: GET /export writes what the asker's scope sees as one YAML document,
// POST /import applies one. An import reads and checks the whole document before its first
// write, so a document that is refused changes nothing; after that every entry stands on its
// own, and what cannot be applied becomes a line of the report instead of failing the request.
#include "api/inventory.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_map>

#include "api/alerting_admin.hpp"
#include "api/api.hpp"
#include "api/yaml_doc.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/provision/reconcile.hpp"
#include "store/alerting/channels.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::api {

namespace {

using yamldoc::Doc;
using yamldoc::Node;
using yamldoc::Refuse;
using yamldoc::Scalar;

// The text starts with # and ends in a newline, so it is a YAML comment on its own line and the
// document proper begins on the next one.
constexpr std::string_view kInventoryComment =
    "# Kestrane inventory — apply with `kestrane import <file>` or POST /api/v1/import\n";

// ---- writing ----

// One list entry's mapping, written field by field: the first key goes on the entry's dash.
class entryWriter {
 public:
  // The writer keeps a reference to out and appends in place, so out must outlive it. Each list
  // entry needs a fresh writer, because the dash is written just once per object.
  entryWriter(std::string& out) : out_(out) {}

  // An empty text is left out, and reading the file back gives the same empty field. The
  // identifying keys pass always = true: without it, an entry with an empty name would put its
  // dash on a later key, or vanish if nothing else was set.
  void text(std::string_view key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    start(key);
    out_ += ' ';
    yamldoc::AppendText(out_, v);
    out_ += '\n';
  }
  // Zero stands for "not set" and is left out. The Inv structs default these fields to 0, so an
  // absent key reads back as the same value.
  void integer(std::string_view key, std::int64_t v) {
    if (v == 0) return;
    start(key);
    out_ += ' ';
    out_ += std::to_string(v);
    out_ += '\n';
  }
  // Items are indented six spaces, two deeper than their key, which sits at column four whether or
  // not it shares the entry's dash.
  void texts(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    start(key);
    out_ += '\n';
    for (const auto& item : v) {
      out_ += "      - ";
      yamldoc::AppendText(out_, item);
      out_ += '\n';
    }
  }
  // Unlike the other writers this one never skips: an empty object is written too, so a caller
  // that wants it left out must test first. Whatever cannot go on the key's line becomes a block
  // at indent 6, under a key at column four.
  void value(std::string_view key, const nlohmann::json& v) {
    start(key);
    if (yamldoc::Inline(v)) {
      out_ += ' ';
      out_ += yamldoc::ScalarText(v);
      out_ += '\n';
      return;
    }
    out_ += '\n';
    yamldoc::WriteBlock(v, 6, false, out_);
  }

 private:
  // Both prefixes are four characters wide. YAML needs the keys of one mapping in the same column,
  // so changing one prefix means changing the other and the indent of 6 used for nested values.
  void start(std::string_view key) {
    out_ += first_ ? "  - " : "    ";
    first_ = false;
    out_ += key;
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// ---- reading ----

// One record's declared keys, each read by its own reader.
template <typename T>
struct keyReader {
  std::string_view key;
  // A plain function pointer, so the lambdas in the tables below cannot capture; whatever they
  // need comes in through the three arguments.
  base::Result<void> (*read)(const Doc&, const Node&, T&);
};

// The type of a scalar is not checked beyond null, so an unquoted `name: 123` is accepted and
// reads as the text "123". Null becomes the empty string, the same as an absent key.
base::Result<std::string> textOf(const Node& n) {
  if (n.kind != Node::Kind::scalar) return base::fail(Refuse(n, "a text is expected here"));
  if (n.type == Scalar::null) return std::string();
  return n.text;
}

base::Result<void> readText(const Node& n, std::string& into) {
  auto t = textOf(n);
  if (!t) return base::fail(t.error());
  into = std::move(*t);
  return base::ok();
}

// A null leaves the list as it was. A lone scalar is not taken as a list of one: `tags: web` is
// refused, where `tags: [web]` is read. A null item inside the list becomes an empty string.
base::Result<void> readTexts(const Doc& d, const Node& n, std::vector<std::string>& into) {
  if (n.kind == Node::Kind::scalar && n.type == Scalar::null) return base::ok();
  if (n.kind != Node::Kind::sequence) return base::fail(Refuse(n, "a list is expected here"));
  into.reserve(n.items.size());
  for (std::uint32_t c : n.items) {
    auto t = textOf(d.at(c));
    if (!t) return base::fail(t.error());
    into.push_back(std::move(*t));
  }
  return base::ok();
}

// Reads a decimal integer by hand and checks it against lo and hi, both inclusive. With lo = 0,
// "-42" passes the digit loop as 42, is negated to -42 and is then refused as out of range.
base::Result<std::int64_t> integerOf(const Node& n, std::int64_t lo, std::int64_t hi) {
  // Null answers 0 before the range check, so a caller whose range excludes 0 would have to handle
  // it itself.
  if (n.kind == Node::Kind::scalar && n.type == Scalar::null) return 0;
  if (n.kind != Node::Kind::scalar || n.type != Scalar::integer)
    return base::fail(Refuse(n, "an integer is expected here"));
  std::int64_t out = 0;
  std::string_view s = n.text;
  const bool negative = s.starts_with('-');
  if (s.starts_with('+') || negative) s.remove_prefix(1);
  // At most 18 digits remain after the sign, so the largest value is 10^18 - 1, which fits in 64
  // bits and keeps the loop below from overflowing. Leading zeros count towards the 18. Octal and
  // hexadecimal forms are turned away here because the loop understands decimal digits alone.
  if (s.starts_with("0o") || s.starts_with("0x") || s.size() > 18)
    return base::fail(Refuse(n, base::quote(n.text) + " is out of range"));
  for (char c : s) out = out * 10 + (c - '0');
  if (negative) out = -out;
  if (out < lo || out > hi) return base::fail(Refuse(n, base::quote(n.text) + " is out of range"));
  return out;
}

// A monitor entry's params (or thresholds) as a JSON object; absent or null is {}.
base::Result<nlohmann::json> yamlToJSON(const Doc& d, const Node& n) {
  if (n.kind == Node::Kind::scalar && n.type == Scalar::null) return nlohmann::json::object();
  if (n.kind != Node::Kind::mapping) return base::fail(Refuse(n, "a mapping is expected here"));
  // ToJSON wants an index, which is recovered from the node's address. So n must be a reference to
  // an element of d.nodes; a copy of the node would make this subtraction meaningless.
  const auto idx = static_cast<std::uint32_t>(&n - d.nodes.data());
  return yamldoc::ToJSON(d, idx);
}

// Fills one record from a mapping by looking each key up in the table and handing its value to
// that key's reader. Keys the document omits leave their fields at the defaults. The first failure
// ends the read, and into may then be partly filled, so callers drop it on error.
template <typename T>
base::Result<void> readRecord(const Doc& d, const Node& n, std::string_view what,
                              std::span<const keyReader<T>> keys, T& into) {
  if (n.kind != Node::Kind::mapping)
    return base::fail(Refuse(n, std::string("a ") + std::string(what) + " must be a mapping"));
  std::vector<bool> seen(keys.size(), false);
  // A mapping's items alternate key and value: with four items, the pairs are 0 with 1 and 2 with
  // 3.
  for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const Node& k = d.at(n.items[i]);
    const Node& v = d.at(n.items[i + 1]);
    // A list or mapping used as a key gets an empty name, matches nothing in the loop below and is
    // refused as an unknown key.
    const std::string_view name = k.kind == Node::Kind::scalar ? k.text : std::string_view();
    std::size_t at = keys.size();
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j].key == name && k.kind == Node::Kind::scalar) at = j;
    }
    if (at == keys.size()) {
      return base::fail(
          Refuse(k, "unknown key " + base::quote(name) + " in a " + std::string(what)));
    }
    // Without this check a repeated key would overwrite a text silently, or append to a list that
    // the first one had already filled.
    if (seen[at]) return base::fail(Refuse(k, "the key " + base::quote(name) + " appears twice"));
    seen[at] = true;
    if (auto r = keys[at].read(d, v, into); !r) return r;
  }
  return base::ok();
}

// Reads a sequence of mappings, each into a freshly defaulted record, so nothing carries over from
// one entry to the next. One bad entry fails the whole list, and through readRecord the whole
// document.
template <typename T>
base::Result<void> readList(const Doc& d, const Node& n, std::string_view what,
                            std::span<const keyReader<T>> keys, std::vector<T>& into) {
  if (n.kind == Node::Kind::scalar && n.type == Scalar::null) return base::ok();
  if (n.kind != Node::Kind::sequence) return base::fail(Refuse(n, "a list is expected here"));
  into.reserve(n.items.size());
  for (std::uint32_t c : n.items) {
    T rec;
    if (auto r = readRecord(d, d.at(c), what, keys, rec); !r) return r;
    into.push_back(std::move(rec));
  }
  return base::ok();
}

// These two macros build a table row whose lambda names the field directly, as T::field cannot be
// passed to a shared function otherwise without a member pointer. They are undefined again after
// the last table that uses them.
#define KESTRANE_INV_TEXT(T, k, field)                                      \
  {                                                                         \
    k, [](const Doc&, const Node& n, T& r) { return readText(n, r.field); } \
  }
#define KESTRANE_INV_TEXTS(T, k, field)                                           \
  {                                                                               \
    k, [](const Doc& d, const Node& n, T& r) { return readTexts(d, n, r.field); } \
  }

// The order of rows does not matter for reading. A new field needs a row here as well as a line in
// InventoryYAML: if it were written but not listed, an exported file would be refused on import as
// having an unknown key. The same holds for the site and monitor tables.
const keyReader<InvHost> kHostKeys[] = {
    KESTRANE_INV_TEXT(InvHost, "name", Name),  KESTRANE_INV_TEXTS(InvHost, "addresses", Addresses),
    KESTRANE_INV_TEXTS(InvHost, "tags", Tags), KESTRANE_INV_TEXT(InvHost, "template", Template),
    KESTRANE_INV_TEXT(InvHost, "note", Note),
};

const keyReader<InvSite> kSiteKeys[] = {
    KESTRANE_INV_TEXT(InvSite, "domain", Domain),
    KESTRANE_INV_TEXT(InvSite, "host", Host),
    KESTRANE_INV_TEXT(InvSite, "type", Type),
    KESTRANE_INV_TEXT(InvSite, "parent", Parent),
    {"customer",
     [](const Doc&, const Node& n, InvSite& r) -> base::Result<void> {
       auto v = integerOf(n, 0, std::numeric_limits<std::int64_t>::max());
       if (!v) return base::fail(v.error());
       r.Customer = *v;
       return base::ok();
     }},
    KESTRANE_INV_TEXTS(InvSite, "tags", Tags),
    KESTRANE_INV_TEXT(InvSite, "preset", Preset),
    KESTRANE_INV_TEXT(InvSite, "note", Note),
};

// The upper bound is the largest int, so the cast below cannot change the value. Negative numbers
// are refused.
base::Result<void> readSeconds(const Node& n, int& into) {
  auto v = integerOf(n, 0, std::numeric_limits<int>::max());
  if (!v) return base::fail(v.error());
  into = static_cast<int>(*v);
  return base::ok();
}

const keyReader<InvMonitor> kMonitorKeys[] = {
    KESTRANE_INV_TEXT(InvMonitor, "name", Name),
    KESTRANE_INV_TEXT(InvMonitor, "kind", Kind),
    {"params",
     [](const Doc& d, const Node& n, InvMonitor& r) -> base::Result<void> {
       auto v = yamlToJSON(d, n);
       if (!v) return base::fail(v.error());
       r.Params = std::move(*v);
       return base::ok();
     }},
    KESTRANE_INV_TEXT(InvMonitor, "site", Site),
    KESTRANE_INV_TEXT(InvMonitor, "host", Host),
    {"interval",
     [](const Doc&, const Node& n, InvMonitor& r) { return readSeconds(n, r.Interval); }},
    {"timeout", [](const Doc&, const Node& n, InvMonitor& r) { return readSeconds(n, r.Timeout); }},
    {"thresholds",
     [](const Doc& d, const Node& n, InvMonitor& r) -> base::Result<void> {
       auto v = yamlToJSON(d, n);
       if (!v) return base::fail(v.error());
       r.Thresholds = std::move(*v);
       return base::ok();
     }},
    KESTRANE_INV_TEXTS(InvMonitor, "channels", Channels),
    KESTRANE_INV_TEXTS(InvMonitor, "tags", Tags),
};

#undef KESTRANE_INV_TEXT
#undef KESTRANE_INV_TEXTS

// The top level is read as a record like any other, so a misspelt or repeated section is refused
// too. The readList calls name their type explicitly because it cannot be deduced from an array
// passed where a span is expected.
const keyReader<Inventory> kInventoryKeys[] = {
    {"hosts",
     [](const Doc& d, const Node& n, Inventory& r) {
       return readList<InvHost>(d, n, "host entry", kHostKeys, r.Hosts);
     }},
    {"sites",
     [](const Doc& d, const Node& n, Inventory& r) {
       return readList<InvSite>(d, n, "site entry", kSiteKeys, r.Sites);
     }},
    {"monitors",
     [](const Doc& d, const Node& n, Inventory& r) {
       return readList<InvMonitor>(d, n, "monitor entry", kMonitorKeys, r.Monitors);
     }},
};

}  // namespace

std::string InventoryYAML(const Inventory& inv) {
  std::string out(kInventoryComment);
  // About what a monitor entry takes, so the text is rarely moved as it grows.
  out.reserve(out.size() + 160 * (inv.Hosts.size() + inv.Sites.size() + inv.Monitors.size()));
  // With no entries the output would be a lone comment; "{}" makes it an explicit empty mapping,
  // which ReadInventory turns back into an empty inventory.
  if (inv.Hosts.empty() && inv.Sites.empty() && inv.Monitors.empty()) return out + "{}\n";
  if (!inv.Hosts.empty()) out += "hosts:\n";
  for (const auto& h : inv.Hosts) {
    entryWriter e(out);
    e.text("name", h.Name, true);
    e.texts("addresses", h.Addresses);
    e.texts("tags", h.Tags);
    e.text("template", h.Template);
    e.text("note", h.Note);
  }
  if (!inv.Sites.empty()) out += "sites:\n";
  for (const auto& s : inv.Sites) {
    entryWriter e(out);
    e.text("domain", s.Domain, true);
    e.text("host", s.Host);
    e.text("type", s.Type);
    e.text("parent", s.Parent);
    e.integer("customer", s.Customer);
    e.texts("tags", s.Tags);
    e.text("preset", s.Preset);
    e.text("note", s.Note);
  }
  if (!inv.Monitors.empty()) out += "monitors:\n";
  for (const auto& m : inv.Monitors) {
    entryWriter e(out);
    e.text("name", m.Name, true);
    e.text("kind", m.Kind, true);
    // The unordered JSON form keeps keys sorted, as the document writes them.
    e.value("params", m.Params.is_object() ? m.Params : nlohmann::json::object());
    e.text("site", m.Site);
    e.text("host", m.Host);
    e.integer("interval", m.Interval);
    e.integer("timeout", m.Timeout);
    // Empty thresholds are left out, whereas params above is written even when it is empty. Both
    // read back as an empty object.
    if (m.Thresholds.is_object() && !m.Thresholds.empty()) e.value("thresholds", m.Thresholds);
    e.texts("channels", m.Channels);
    e.texts("tags", m.Tags);
  }
  return out;
}

// Parses the text, then runs the root through the key tables. The nodes belong to doc, which
// therefore has to stay alive until readRecord returns.
base::Result<Inventory> ReadInventory(std::string_view text) {
  auto doc = yamldoc::Read(text);
  if (!doc) return base::fail(doc.error());
  Inventory inv;
  if (doc->empty) return inv;
  const Node& root = doc->at(doc->root);
  // A root holding just a null, such as `~`, counts as empty instead of failing the mapping check
  // in readRecord.
  if (root.kind == Node::Kind::scalar && root.type == Scalar::null) return inv;
  if (auto r = readRecord<Inventory>(*doc, root, "document", kInventoryKeys, inv); !r)
    return base::fail(r.error());
  return inv;
}

// Builds the document from the store by replacing ids with names. Maps from id to name are filled
// as hosts, sites and channels are read, and the monitors come last because they refer to all
// three. A failed read of hosts, sites or monitors fails the export.
base::Result<Inventory> Server::inventory(const store::Scope& scope) const {
  Inventory inv;
  auto hosts = store::Hosts(st_, scope, "", "", false);
  if (!hosts) return base::fail(hosts.error());
  std::unordered_map<std::int64_t, std::string> hostName;
  inv.Hosts.reserve(hosts->size());
  for (auto& h : *hosts) {
    // The name must be copied into the map before the next statement moves it out of h.
    hostName.emplace(h.ID, h.Name);
    inv.Hosts.push_back(InvHost{std::move(h.Name), std::move(h.Addresses), std::move(h.Tags),
                                std::move(h.Template), std::move(h.Note)});
  }
  hosts->clear();

  auto sites = store::Sites(st_, scope, store::SiteFilter{});
  if (!sites) return base::fail(sites.error());
  std::unordered_map<std::int64_t, std::string> domainOf;
  // A pass of its own, since a site may come before its parent in the list, and the loop that
  // builds the entries moves each Domain away.
  for (const auto& s : *sites) domainOf.emplace(s.ID, s.Domain);
  // An id that is not in the map gives an empty string, which the writer then leaves out. A
  // reference to something the scope's lists do not contain thus disappears from the entry without
  // an error.
  auto lookup = [](const std::unordered_map<std::int64_t, std::string>& m, std::int64_t id) {
    auto it = m.find(id);
    return it == m.end() ? std::string() : it->second;
  };
  inv.Sites.reserve(sites->size());
  for (auto& s : *sites) {
    inv.Sites.push_back(InvSite{std::move(s.Domain), lookup(hostName, s.Host), std::move(s.Type),
                                lookup(domainOf, s.ParentSite), s.Customer, std::move(s.Tags),
                                std::move(s.Preset), std::move(s.Note)});
  }
  sites->clear();

  std::unordered_map<std::int64_t, std::string> channelName;
  // A failed read is tolerated: the map stays empty and the monitors are exported without
  // channels.
  if (auto chans = store::Channels(st_, scope, false)) {
    for (const auto& c : *chans) channelName.emplace(c.ID, c.Name);
  }

  auto monitors = store::Monitors(st_, scope, store::MonitorFilter{});
  if (!monitors) return base::fail(monitors.error());
  // One read of the targets the scope sees, where reading each monitor's would be thousands;
  // a failed read falls back to reading them one by one.
  std::unordered_map<std::int64_t, std::optional<store::Target>> targets;
  if (auto all = store::Targets(st_, scope)) {
    for (auto& t : *all) {
      const std::int64_t id = t.ID;
      targets.emplace(id, std::move(t));
    }
  }
  // Another side's checks are not the reader's to declare, and their parameters may hold
  // that side's secrets: they stay out of the document. A side that cannot be read reads
  // for none.
  const store::SecretsSide side = store::SecretsSideOf(st_, scope).value_or(store::SecretsSide{});
  std::unordered_map<std::string, nlohmann::json> thresholdsOf;
  for (auto& m : *monitors) {
    // A preset's monitors come back when its site or host is applied again.
    if (m.Source.starts_with("preset:")) continue;
    if (!side.reads(m.Owner)) continue;
    // try_emplace either finds the target from the bulk read or adds an empty slot, which is then
    // filled by a single read. If that read fails the slot stays empty, so further monitors on the
    // same target are skipped below without asking the store again.
    auto [it, fresh] = targets.try_emplace(m.Target);
    if (fresh) {
      if (auto t = store::TargetByID(st_, scope, m.Target)) it->second = std::move(*t);
    }
    if (!it->second) continue;
    InvMonitor e;
    e.Name = std::move(m.Name);
    // Kind is copied, not moved, because several monitors can share one target in this map.
    e.Kind = it->second->Kind;
    // With exceptions turned off, malformed JSON yields a discarded value. That is not an object,
    // so the check below replaces it with {} and keeps the rule that Params is an object.
    e.Params = nlohmann::json::parse(it->second->Params.empty() ? "{}" : it->second->Params,
                                     nullptr, false);
    if (!e.Params.is_object()) e.Params = nlohmann::json::object();
    e.Site = lookup(domainOf, m.Site);
    e.Host = lookup(hostName, m.Host);
    e.Interval = m.Interval;
    e.Timeout = m.Timeout;
    // Many monitors share one set of thresholds: each text is parsed once.
    auto [th, unseen] = thresholdsOf.try_emplace(m.Thresholds);
    if (unseen) {
      th->second =
          nlohmann::json::parse(m.Thresholds.empty() ? "{}" : m.Thresholds, nullptr, false);
      if (!th->second.is_object()) th->second = nlohmann::json::object();
    }
    // A copy, since the parsed value stays in the map for later monitors with the same thresholds
    // text.
    e.Thresholds = th->second;
    for (std::int64_t c : m.Channels) {
      // A channel id without a known name is dropped from the entry.
      if (auto n = channelName.find(c); n != channelName.end()) e.Channels.push_back(n->second);
    }
    e.Tags = std::move(m.Tags);
    inv.Monitors.push_back(std::move(e));
  }
  return inv;
}

// The whole text is built before the status is written, so a failed read can still be answered as
// an error.
void Server::exportYAML(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto inv = inventory(a.Scope);
  if (!inv) return fail(w, inv.error());
  const std::string body = InventoryYAML(*inv);
  w.headers().set("Content-Type", "application/yaml; charset=utf-8");
  w.write_header(200);
  w.write(body);
}

void Server::importYAML(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string& body = r.body();
  // A body of exactly kImportLimit bytes, 16,777,216, is still accepted. The check comes before
  // parsing, so an oversized document costs no parse.
  if (body.size() > kImportLimit) {
    return fail(w, bad("body: the body is larger than " + std::to_string(kImportLimit) + " bytes"));
  }
  auto inv = ReadInventory(body);
  if (!inv) return fail(w, inv.error());
  // From here on the answer is 200, even if no entry could be applied: the client has to look at
  // the counts and at "problems", which is present when there is at least one line.
  const ImportReport rep = apply(r, a, *inv);
  // Called once after all the writes, not per entry, and also when nothing was applied.
  eng_.Reload();
  JSON out{{"hosts", rep.Hosts}, {"sites", rep.Sites}, {"monitors", rep.Monitors}};
  if (!rep.Problems.empty()) out["problems"] = rep.Problems;
  json(w, 200, out);
}

// Applies hosts, then sites, then monitors, because sites name hosts and monitors name both, and
// those names are looked up in the store as each entry is handled. One timestamp is shared by all
// the writes of an import.
ImportReport Server::apply(const http::Request& r, const Actor& a, const Inventory& inv) {
  ImportReport rep;
  const base::Time at = now();
  const store::Scope& scope = a.Scope;

  for (const auto& e : inv.Hosts) {
    store::Host h;
    h.Name = e.Name;
    h.Addresses = e.Addresses;
    h.Tags = e.Tags;
    h.Template = e.Template;
    h.Note = e.Note;
    h.Provider = "file";
    auto put = store::PutHost(st_, scope, std::move(h), at);
    if (!put) {
      engine::appendBounded(rep.Problems, "host " + e.Name + ": " + put.error().message());
      continue;
    }
    ++rep.Hosts;
    // An existing host is counted as applied but gets no audit line, and its preset is not applied
    // from here.
    if (!put->created) continue;
    audit(a, "host.put", "host", put->host.ID, {{"name", put->host.Name}, {"import", true}});
    // A preset that cannot be applied leaves the host as declared; the next sweep tries again.
    (void)eng_.ApplyHostPreset(scope, put->host.Name, at);
  }

  // Parents first, so a child listed before its parent still finds it.
  std::vector<const InvSite*> order;
  order.reserve(inv.Sites.size());
  for (const auto& e : inv.Sites) order.push_back(&e);
  // Entries without a parent move to the front, and a stable sort keeps the document's order
  // within both groups. For [shop with parent main, other, main] the order becomes other, main,
  // shop, so main is stored before shop looks it up.
  std::stable_sort(order.begin(), order.end(), [](const InvSite* x, const InvSite* y) {
    return x->Parent.empty() && !y->Parent.empty();
  });
  for (const InvSite* ep : order) {
    const InvSite& e = *ep;
    store::Site rec;
    rec.Domain = e.Domain;
    rec.Type = e.Type;
    rec.Customer = e.Customer;
    rec.Tags = e.Tags;
    rec.Preset = e.Preset;
    rec.Note = e.Note;
    // The document holds neither a check URL nor a hosting account: an entry for a stored
    // site keeps the ones it has, where the put would otherwise clear them.
    const auto normal = store::NormalizeDomain(e.Domain);
    std::optional<store::Site> stored;
    // A domain that does not normalize leaves stored empty; the entry still goes on to PutSite,
    // and a refusal there is reported.
    if (normal) {
      if (auto s = store::SiteByDomain(st_, scope, *normal)) stored = std::move(*s);
    }
    if (stored) {
      rec.CheckURL = stored->CheckURL;
      rec.Account = stored->Account;
    }
    // A declared parent has to be found in the scope, or the entry is skipped. With no parent and
    // no type, a site not yet stored is attached to what parentOf finds. If that parent has
    // customer 7, an entry without a customer gets 7, while one declaring customer 3 keeps 3.
    if (!e.Parent.empty()) {
      auto p = store::SiteByDomain(st_, scope, e.Parent);
      if (!p) {
        engine::appendBounded(
            rep.Problems, "site " + e.Domain + ": parent " + e.Parent + ": " + p.error().message());
        continue;
      }
      rec.ParentSite = p->ID;
    } else if (e.Type.empty() && !stored) {
      if (auto parent = parentOf(scope, base::to_lower(e.Domain))) {
        rec.Type = "subdomain";
        rec.ParentSite = parent->ID;
        if (rec.Customer == 0) rec.Customer = parent->Customer;
      }
    }
    auto put = store::PutSite(st_, scope, std::move(rec), e.Host, "file", at);
    if (!put) {
      engine::appendBounded(rep.Problems, "site " + e.Domain + ": " + put.error().message());
      continue;
    }
    // Counted before the preset is tried, so a site whose preset fails appears both in the count
    // and in the problems.
    ++rep.Sites;
    if (put->created) {
      audit(a, "site.put", "site", put->site.ID, {{"domain", put->site.Domain}, {"import", true}});
    }
    // Runs for existing sites as well as new ones, unlike the host preset above.
    if (auto p = eng_.ApplySitePreset(r.context(), scope, put->site.Domain, at); !p) {
      engine::appendBounded(rep.Problems, "site " + e.Domain + ": preset: " + p.error().message());
    }
  }

  // Both maps are taken once: monitors this import creates are not matched by later entries.
  // Names are one owner's own: the same name may be several owners' channels.
  std::unordered_map<std::string, std::vector<store::Channel>> channelsNamed;
  if (auto chans = store::Channels(st_, scope, false)) {
    for (auto& c : *chans) channelsNamed[c.Name].push_back(std::move(c));
  }
  // Keyed by name alone: where several monitors share a name, the last one read is the one kept
  // for matching.
  std::unordered_map<std::string, store::Monitor> byName;
  if (auto mons = store::Monitors(st_, scope, store::MonitorFilter{})) {
    for (auto& m : *mons) {
      std::string name = m.Name;
      byName[std::move(name)] = std::move(m);
    }
  }

  for (const auto& e : inv.Monitors) {
    const std::string what = "monitor " + e.Name;
    auto target = resolveTarget(e.Kind, &e.Params);
    if (!target) {
      engine::appendBounded(rep.Problems, what + ": " + target.error().message());
      continue;
    }
    store::Monitor rec;
    rec.Name = e.Name;
    rec.Interval = e.Interval;
    rec.Timeout = e.Timeout;
    // Empty thresholds are stored as an empty text, which the export reads back as {}. The dump is
    // compact, and the replace handler substitutes invalid UTF-8, where the default would throw
    // and abort the import halfway.
    rec.Thresholds =
        e.Thresholds.empty()
            ? std::string()
            : e.Thresholds.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    rec.Tags = e.Tags;
    rec.Source = "file";
    // A named site or host that cannot be found skips the whole monitor, so it is not created
    // detached from what it was meant to belong to.
    if (!e.Site.empty()) {
      auto s = store::SiteByDomain(st_, scope, e.Site);
      if (!s) {
        engine::appendBounded(rep.Problems, what + ": site " + e.Site + ": " + s.error().message());
        continue;
      }
      rec.Site = s->ID;
    }
    if (!e.Host.empty()) {
      auto h = store::HostByName(st_, scope, e.Host);
      if (!h) {
        engine::appendBounded(rep.Problems, what + ": host " + e.Host + ": " + h.error().message());
        continue;
      }
      rec.Host = h->ID;
    }
    // A stored monitor matches when both its name and its target's key agree. If stored "web"
    // checks one address and the entry "web" another, there is no match and the entry takes the
    // create path. The pointer stays valid because byName is not changed in this loop.
    const store::Monitor* match = nullptr;
    if (auto it = byName.find(e.Name); it != byName.end()) {
      auto t = store::TargetByID(st_, scope, it->second.Target);
      // A customer's target carries its owner in its stored key; the check is the same.
      if (t && store::BaseKey(t->Key) == target->Key) match = &it->second;
    }
    // The owner the monitor has or will have (a customer scope's first customer for a new
    // one): a channel is named only where the writer may use it and that owner reaches it.
    std::int64_t owner = match != nullptr ? match->Owner : 0;
    // For a customer scope with Refs {12, 15}, a new monitor is judged as owner 12. In other
    // scopes a new one is judged as owner 0.
    if (match == nullptr && scope.Kind == store::kScopeCustomer && !scope.Refs.empty()) {
      owner = scope.Refs.front();
    }
    for (const auto& c : e.Channels) {
      std::int64_t found = 0;
      if (auto it = channelsNamed.find(c); it != channelsNamed.end()) {
        // Takes the first channel of that name that passes both checks, so a same-named channel of
        // another owner does not hide a usable one.
        for (const auto& ch : it->second) {
          if (mayUseChannel(*this, a, ch, ChannelUse::routing) && ownerReaches(*this, owner, ch)) {
            found = ch.ID;
            break;
          }
        }
      }
      // An unusable channel costs a problem line but not the monitor, which goes on with the
      // channels that were found.
      if (found != 0) {
        rec.Channels.push_back(found);
      } else {
        engine::appendBounded(rep.Problems, what + ": channel " + c + " unknown");
      }
    }
    if (match != nullptr) {
      rec.ID = match->ID;
      rec.Target = match->Target;
      // The document has no key for this, so a disabled monitor is not switched back on by
      // importing it.
      rec.Enabled = match->Enabled;
      // What the document does not hold stays as stored.
      rec.Owner = match->Owner;
      rec.Policy = match->Policy;
      rec.Visibility = match->Visibility;
      if (auto u = store::UpdateMonitor(st_, scope, std::move(rec), at); !u) {
        engine::appendBounded(rep.Problems, what + ": " + u.error().message());
      } else {
        ++rep.Monitors;
      }
      continue;
    }
    // Reached for new monitors alone, since a matched one keeps its stored target and has already
    // left the loop body. The owner checked is the one the channels were chosen for.
    if (auto ok = guardAllows(*target, owner, "target"); !ok) {
      engine::appendBounded(rep.Problems, what + ": " + ok.error().message());
      continue;
    }
    // rec is moved away here, so the audit line below takes its id and name from what the store
    // returned.
    auto made = store::CreateMonitor(st_, scope, std::move(rec), *target, at);
    if (!made) {
      engine::appendBounded(rep.Problems, what + ": " + made.error().message());
      continue;
    }
    ++rep.Monitors;
    audit(a, "monitor.create", "monitor", made->ID, {{"name", made->Name}, {"import", true}});
  }
  return rep;
}

}  // namespace kestrane::api
