// Change events: a change line is written only when it says something new, and a subject
// that keeps changing is damped (three lines a day, a fourth that says so, then silence until
// it calms down). An acknowledged incident whose story changes is told again.
#include <re2/re2.h>

#include <chrono>

#include "engine/impl.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

// A dotted IPv4 address, or an IPv6-like group run (which also catches "12:34:56").
const RE2& addressPattern() {
  static const RE2 re(
      R"(\b(?:\d{1,3}\.){3}\d{1,3}\b|\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{0,4}){2,7}\b)");
  return re;
}

std::string masked(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, addressPattern(), "\u00b7");
  return s;
}

std::string skeleton(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.' || c == ',') continue;
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

constexpr std::string_view kDampSuffix =
    " — the fourth move in a day: it keeps changing, and its moves are not written until it has "
    "held still for a day";

}  // namespace

bool sameNews(std::string_view a, std::string_view b) { return masked(a) == masked(b); }

bool sameStory(std::string_view a, std::string_view b) { return skeleton(a) == skeleton(b); }

bool absorbed(const std::vector<statusSaid>& said, const store::Event& ev, std::string_view line) {
  if (line.empty()) return false;
  for (const auto& s : said) {
    if (s.kind == ev.SubjectKind && s.id == ev.SubjectID &&
        s.reason.find(line) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool EngineImpl::elsewhere(const store::Event& ev) {
  const store::Scope global = store::Global();
  if (ev.SubjectKind == "site") {
    auto s = store::SiteByID(st_, global, ev.SubjectID);
    return s && s->Status == "external";
  }
  if (ev.SubjectKind == "domain") {
    auto d = store::DomainByID(st_, ev.SubjectID);
    if (!d) return false;
    auto s = store::SiteByDomain(st_, global, d->Name);
    return s && s->Status == "external";
  }
  return false;
}

bool EngineImpl::noteLine(store::Event ev, std::string_view oldLine, std::string_view newLine) {
  if (sameNews(oldLine, newLine)) return false;
  if (elsewhere(ev)) return false;
  std::size_t n = 0;
  {
    const std::string key = ev.Kind + "|" + ev.SubjectKind + "|" + std::to_string(ev.SubjectID);
    std::lock_guard lock(flapMu_);
    auto& times = flaps_[key];
    const base::Time cut = ev.TS - 24h;
    std::erase_if(times, [&](base::Time t) { return t <= cut; });
    // A dropped change still counts, so a subject stays silent until it calms down.
    times.push_back(ev.TS);
    n = times.size();
  }
  if (n >= 5) return false;
  if (n == 4) ev.Summary += kDampSuffix;
  event(ev);
  return true;
}

void EngineImpl::noteChange(const planned& p, const std::string& summary, const std::string& cause,
                            base::Time now) {
  if (p.Incident == 0 || !p.confirmedNow || summary.empty()) return;
  auto inc = store::IncidentByID(st_, store::Global(), p.Incident);
  if (!inc || !inc->open()) return;
  if (inc->Summary == summary) return;
  if ((!inc->AckedBy.empty() || !inc->OwnerAckedBy.empty()) && !sameStory(inc->Summary, summary)) {
    // People are told before the acknowledgement goes: the alert reads the incident as it is.
    alert(p, "changed", summary, now);
    best_effort(store::ClearAck(st_, inc->ID), "acknowledgement not lifted",
                base::Attr("incident", inc->ID));
    store::Event ev;
    ev.TS = now;
    ev.Kind = "incident.changed";
    ev.SubjectKind = "target";
    ev.SubjectID = p.TargetRow.ID;
    ev.Severity = "warning";
    ev.Actor = "server";
    ev.Summary = describe(p) + ": " + summary + " (was: " + inc->Summary +
                 ") — the acknowledgement by " +
                 (inc->AckedBy.empty() ? inc->OwnerAckedBy : inc->AckedBy) + " is lifted";
    event(ev);
  }
  best_effort(store::UpdateIncident(st_, inc->ID, inc->Severity, cause.empty() ? inc->Cause : cause,
                                    summary),
              "incident not updated", base::Attr("incident", inc->ID));
}

}  // namespace kestrane::engine
