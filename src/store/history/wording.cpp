#include "store/history/wording.hpp"

#include <algorithm>
#include <map>

#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::store {

namespace {

constexpr std::string_view kNoName = "this check";
constexpr std::string_view kAck = "the acknowledgement";
constexpr std::string_view kAckBy = "the acknowledgement by ";
constexpr std::string_view kAckEnd = " is lifted";

// Characters that continue a name: "alpha.test" inside "alpha.test.example" or "my-alpha.test"
// is another name, not this one.
bool continues_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool whole_word_at(std::string_view text, std::size_t at, std::string_view name) {
  if (text.substr(at, name.size()) != name) return false;
  if (at > 0 && continues_name(text[at - 1])) return false;
  const std::size_t end = at + name.size();
  return end == text.size() || !continues_name(text[end]);
}

// "the acknowledgement by <actor> is lifted" loses its actor; the actor is a person's or a
// token's name, which only the scope that acknowledged (and the whole estate) may read.
std::string drop_ack_actor(std::string text) {
  for (std::size_t at = text.find(kAckBy); at != std::string::npos; at = text.find(kAckBy, at)) {
    const std::size_t from = at + kAck.size();
    const std::size_t end = text.find(kAckEnd, from);
    if (end == std::string::npos) {
      text.resize(from);
      break;
    }
    text.erase(from, end - from);
    at = from;
  }
  return text;
}

}  // namespace

TargetWording TargetWording::None(const Scope& reader) {
  TargetWording w;
  w.scoped_ = !reader.IsGlobal();
  return w;
}

base::Result<TargetWording> TargetWording::For(Store& s, const Scope& reader, std::int64_t target) {
  TargetWording w = None(reader);
  if (!w.scoped_) return w;
  const Scope global = Global();
  auto t = TargetByID(s, global, target);
  if (!t) return base::fail(t.error());
  w.key_ = t->Key;
  MonitorFilter f;
  f.Target = target;
  f.Archived = true;
  auto all = Monitors(s, global, f);
  if (!all) return base::fail(all.error());
  auto mine = Monitors(s, reader, f);
  if (!mine) return base::fail(mine.error());

  // The reader's own names for the target; the first one that names it best is its word.
  std::vector<std::string> own;
  std::string site_name, host_name;
  for (const auto& m : *mine) {
    own.push_back(m.Name);
    if (m.Site != 0) {
      if (auto site = SiteByID(s, reader, m.Site)) {
        own.push_back(site->Domain);
        if (site_name.empty()) site_name = site->Domain;
      }
    }
    if (m.Host != 0) {
      if (auto host = HostByID(s, reader, m.Host)) {
        own.push_back(host->Name);
        if (host_name.empty()) host_name = host->Name;
      }
    }
  }
  w.own_ = !site_name.empty()   ? site_name
           : !host_name.empty() ? host_name
           : !mine->empty()     ? mine->front().Name
                                : std::string(kNoName);

  auto seen = [&](std::int64_t id) {
    return std::any_of(mine->begin(), mine->end(), [&](const Monitor& m) { return m.ID == id; });
  };
  auto foreign = [&](std::string name) {
    if (name.empty() || std::find(own.begin(), own.end(), name) != own.end()) return;
    if (std::find(w.foreign_.begin(), w.foreign_.end(), name) != w.foreign_.end()) return;
    w.foreign_.push_back(std::move(name));
  };
  for (const auto& m : *all) {
    if (seen(m.ID)) continue;
    foreign(m.Name);
    // A site or host the reader sees anyway is no secret; one it does not see is.
    if (m.Site != 0 && !SiteByID(s, reader, m.Site)) {
      if (auto site = SiteByID(s, global, m.Site)) foreign(site->Domain);
    }
    if (m.Host != 0 && !HostByID(s, reader, m.Host)) {
      if (auto host = HostByID(s, global, m.Host)) foreign(host->Name);
    }
  }
  std::stable_sort(w.foreign_.begin(), w.foreign_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return w;
}

std::string TargetWording::Rewrite(std::string_view text) const {
  if (!scoped_) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& name : foreign_) {
      // A name the watched address holds too is left in the address and the peer's words.
      if (i > 0 && key_.find(name) != std::string::npos) continue;
      if (whole_word_at(text, i, name)) {
        out += own_;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return drop_ack_actor(std::move(out));
}

void WordEvents(Store& s, const Scope& reader, std::vector<Event>& events) {
  if (reader.IsGlobal()) return;
  const TargetWording plain = TargetWording::None(reader);
  std::map<std::int64_t, base::Result<TargetWording>> byTarget;
  for (auto& ev : events) {
    std::int64_t target = 0;
    if (ev.SubjectKind == "target") {
      target = ev.SubjectID;
    } else if (ev.SubjectKind == "monitor") {
      auto m = MonitorByID(s, Global(), ev.SubjectID);
      target = m ? m->Target : 0;
    }
    if (target == 0) {
      ev.Summary = plain.Rewrite(ev.Summary);
      continue;
    }
    auto it = byTarget.find(target);
    if (it == byTarget.end())
      it = byTarget.emplace(target, TargetWording::For(s, reader, target)).first;
    // Without the target's names nothing tells what the text may name: it is withheld.
    ev.Summary = it->second ? it->second->Rewrite(ev.Summary) : std::string();
  }
}

}  // namespace kestrane::store
