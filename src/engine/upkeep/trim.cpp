// The DNS evidence trim: older DNS results kept whole resolver and authoritative views in
// their extras; the trim rewrites them into the compact form and keeps what the views said as
// "dns.views" snapshots of their domains, oldest first.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "checks/dns.hpp"
#include "engine/impl.hpp"
#include "engine/upkeep/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/compaction.hpp"
#include "store/results/results_storage.hpp"

namespace kestrane::engine {

namespace {

using nlohmann::json;

using textLists = std::map<std::string, std::vector<std::string>>;

// One view as an older extra holds it under "resolver" or "authoritative".
struct storedView {
  std::string source;
  // Keyed by record type: trimmedDNS looks up the types listed in the extra's "diff" here.
  textLists records;
  std::int64_t took = 0;  // nanoseconds
  std::string error;
  textLists resolved;
  std::string cut;
  std::string zoneApex;
};

struct storedDelegation {
  std::string parent;
  std::vector<std::string> ds;
};

// Each reader takes a member the way a strict decoder would: absent or null leaves the field
// as it is, a value of another type fails the whole record.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An array replaces what out held. When an item is not a string, out keeps the items read before
// it, so a caller must drop the list on false.
bool readTexts(const json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.clear();
  for (const json& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool readTextLists(const json& obj, const char* key, textLists& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [name, values] : it->items()) {
    // The entry is made before its value is read, so a null value leaves an empty list under its
    // name. With {"A": null} the map is not empty, and viewOf still counts the view as present.
    if (!readTexts(values, out[name])) return false;
  }
  return true;
}

// Absent, not an object and badly typed all come back as none, so one bad member drops this view
// while the other view and the delegation are still used.
std::optional<storedView> viewOf(const json& extra, const char* key) {
  auto it = extra.find(key);
  if (it == extra.end() || !it->is_object()) return std::nullopt;
  storedView v;
  const json& o = *it;
  if (!readText(o, "source", v.source) || !readTextLists(o, "records", v.records) ||
      !readText(o, "error", v.error) || !readTextLists(o, "resolved", v.resolved) ||
      !readText(o, "cut", v.cut) || !readText(o, "zone_apex", v.zoneApex)) {
    return std::nullopt;
  }
  if (auto took = o.find("took"); took != o.end() && !took->is_null()) {
    // Only a whole number passes: a took written as 1.5 drops the view.
    if (!took->is_number_integer()) return std::nullopt;
    v.took = took->get<std::int64_t>();
  }
  // A view that says nothing counts as absent.
  if (v.source.empty() && v.records.empty() && v.error.empty()) return std::nullopt;
  return v;
}

// An empty object still gives a delegation with empty fields, and that alone is enough for
// trimmedDNS to rewrite the extra.
std::optional<storedDelegation> delegationOf(const json& extra) {
  auto it = extra.find("delegation");
  if (it == extra.end() || !it->is_object()) return std::nullopt;
  storedDelegation d;
  if (!readText(*it, "parent", d.parent)) return std::nullopt;
  if (auto ds = it->find("ds_records"); ds != it->end() && !readTexts(*ds, d.ds)) {
    return std::nullopt;
  }
  return d;
}

// Lower case without one final dot.
std::string bareName(std::string_view name) {
  std::string s = base::lower(name);
  // A lone "." comes out empty, which dnsWatchOf takes as no domain.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void addView(json& out, const std::string& key, const storedView& v) {
  out[key] = v.source;
  // Whole milliseconds, the rest cut off: 12,900,000 ns is written as 12.
  out[key + "_ms"] = v.took / 1'000'000;
  if (!v.error.empty()) out[key + "_error"] = v.error;
}

}  // namespace

std::optional<trimmedExtra> trimmedDNS(std::string_view text) {
  // Measured on the raw text before anything is built from it, because the dump at the end
  // recurses once per level of nesting.
  if (base::json_depth(text) > base::kMaxJSONDepth) return std::nullopt;
  const json extra = json::parse(text, nullptr, false);
  if (extra.is_discarded() || !extra.is_object()) return std::nullopt;

  const std::optional<storedView> resolver = viewOf(extra, "resolver");
  const std::optional<storedView> authoritative = viewOf(extra, "authoritative");
  const std::optional<storedDelegation> delegation = delegationOf(extra);
  // This also makes a second trim harmless to do: the compact form holds "resolver" and
  // "authoritative" as plain texts and has no "delegation", so an extra already rewritten ends
  // here.
  if (!resolver && !authoritative && !delegation) return std::nullopt;

  // The view that speaks for the result: the authoritative one if it has no error, else the
  // resolver's if it has none, else the failed authoritative one. A failed resolver view on its
  // own is not chosen, so "resolved", Zone and Apex are then left unset.
  const storedView* chosen = nullptr;
  if (authoritative && authoritative->error.empty()) {
    chosen = &*authoritative;
  } else if (resolver && resolver->error.empty()) {
    chosen = &*resolver;
  } else if (authoritative) {
    chosen = &*authoritative;
  }

  json out = json::object();  // keys come out in ascending order
  if (resolver) addView(out, "resolver", *resolver);
  if (authoritative) addView(out, "authoritative", *authoritative);
  if (chosen && !chosen->resolved.empty()) out["resolved"] = chosen->resolved;
  if (delegation && !delegation->parent.empty()) out["parent"] = delegation->parent;
  // Copied as they stand, null included. Other keys of the old extra are not carried over; "cname"
  // goes on only as the detail's Chain.
  for (const char* key : {"ns", "diff", "dnssec", "dns_on", "notices"}) {
    if (auto it = extra.find(key); it != extra.end()) out[key] = *it;
  }

  trimmedExtra t;
  // The resolver's values are kept only for the types in "diff", and only when both views came
  // without an error.
  if (resolver && authoritative && resolver->error.empty() && authoritative->error.empty()) {
    std::vector<std::string> diff;
    if (auto it = extra.find("diff"); it != extra.end() && readTexts(*it, diff)) {
      for (const std::string& type : diff) {
        // A type the resolver had no records for is kept with an empty list: a diff of A and MX
        // with only A in the records gives A its values and MX none.
        auto values = resolver->records.find(type);
        t.detail.Resolver[type] =
            values == resolver->records.end() ? std::vector<std::string>{} : values->second;
      }
    }
  }
  if (delegation) t.detail.DS = dsData(delegation->ds);
  if (auto it = extra.find("cname"); it != extra.end()) {
    std::vector<std::string> chain;
    // A "cname" of another type is passed over and does not stop the rewrite.
    if (readTexts(*it, chain)) t.detail.Chain = std::move(chain);
  }
  if (chosen) {
    t.detail.Zone = bareName(chosen->cut);
    t.detail.Apex = bareName(chosen->zoneApex);
  }
  // Texts in an old extra came from peers: bytes that are not UTF-8 are replaced.
  t.extra = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return t;
}

std::int64_t EngineImpl::dnsWatchOf(std::unordered_map<std::int64_t, std::int64_t>& cache,
                                    std::int64_t target) {
  if (auto hit = cache.find(target); hit != cache.end()) return hit->second;
  std::int64_t domain = 0;
  auto t = store::TargetByID(st_, store::Global(), target);
  if (t && t->Kind == "dns") {
    if (auto p = checks::DecodeDNSParams(t->Params)) {
      const std::string name = bareName(base::trim(p->Name));
      // The same conditions under which a live run keeps the domain's views.
      if (!name.empty() && p->Resolver.empty() && !p->NoAuthoritative) {
        if (auto d = store::DomainByName(st_, name)) domain = d->ID;
      }
    }
  }
  // Zero is cached too, so a target without a watched domain costs its store lookups once per job,
  // not once per result.
  cache.emplace(target, domain);
  return domain;
}

// The flag handed over here must be the one compactDNS clears through jobEnd, or the job would
// stay marked as running.
bool EngineImpl::KickCompactDNS() { return kickJob(dnsCompacting_, &EngineImpl::compactDNS); }

void EngineImpl::compactDNS(const base::Context& ctx) {
  // Declared first so it is destroyed last: on a full walk the summary is already set when the
  // flag drops, and the early returns clear the flag too.
  const jobEnd end(dnsNote_, dnsCompacting_);

  auto rows = store::Storage(st_);
  if (!rows) {
    log_.error("dns trim: list months", {base::Attr("err", rows.error())});
    return;
  }
  oldestFirst(*rows);

  std::unordered_map<std::int64_t, std::int64_t> watch;  // target → domain, 0 included
  // Runs over the whole job, so the views_kept logged for a month is the total so far, not that
  // month's share.
  std::int64_t viewsKept = 0;
  // Called from within CompactDNSMonth. The views go to writeViews before the text that no longer
  // holds them is returned. It captures locals by reference and must not outlive this call.
  const store::DNSRewrite rewrite = [&](const store::ResultExtra& r) -> std::optional<std::string> {
    auto t = trimmedDNS(r.Extra);
    if (!t) return std::nullopt;
    if (const std::int64_t domain = dnsWatchOf(watch, r.Target); domain != 0) {
      if (writeViews(domain, t->detail, r.TS)) ++viewsKept;
    }
    return std::move(t->extra);
  };

  monthTotals totals;
  const store::Scope actor = store::Global();
  for (const store::StorageRow& row : *rows) {
    if (row.Results == 0) continue;
    dnsNote_.set("host #" + std::to_string(row.Host) + ", " + row.Month);
    // Fresh for each month, and read on failure too: the error log tells the rows it had counted.
    store::MonthCompaction m;
    auto done = store::CompactDNSMonth(st_, ctx, actor, row.Host, row.Month, rewrite, m);
    if (!done) {
      log_.error("dns trim", {base::Attr("host", row.Host), base::Attr("month", row.Month),
                              base::Attr("rows", m.Rows), base::Attr("err", done.error())});
      // An ended context stops the walk and leaves the summary of the earlier trim in place. After
      // another error the walk goes on, and the failed month stays out of the totals.
      if (ctx.done()) return;
      continue;
    }
    if (m.Rows == 0) continue;
    log_.info(
        "dns trim: month rewritten",
        {base::Attr("host", row.Host), base::Attr("month", row.Month), base::Attr("rows", m.Rows),
         base::Attr("views_kept", viewsKept), base::Attr("was_mb", m.BytesBefore / kMiB),
         base::Attr("now_mb", m.BytesAfter / kMiB)});
    totals.add(m);
  }
  // The difference is held at zero before the division: 10 MiB before and 12 MiB after tells 0,
  // and 5,500,000 bytes saved tells 5.
  const std::int64_t recovered = std::max<std::int64_t>(totals.before - totals.after, 0) / kMiB;
  dnsDone_.set(std::to_string(totals.rows) + " results in " + std::to_string(totals.files) +
               " files, " + std::to_string(recovered) + " MB recovered, " +
               std::to_string(viewsKept) + " states written down");
  log_.info("dns trim: done",
            {base::Attr("files", totals.files), base::Attr("rows", totals.rows),
             base::Attr("views_kept", viewsKept), base::Attr("recovered_mb", recovered)});
}

}  // namespace kestrane::engine
