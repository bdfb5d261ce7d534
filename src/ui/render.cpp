// Page rendering and the server side of the live refresh: a region request is answered with
// the marked elements cut out of the freshly rendered page, or, where a page draws its regions
// with templates of their own, with only those templates run.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace {

// Writes a rendering straight into the answer.
class AnswerSink final : public platform::tmpl::Sink {
 public:
  explicit AnswerSink(http::ResponseWriter& w) : w_(w) {}
  base::Result<void> write(std::string_view bytes) override {
    w_.write(bytes);
    written_ += bytes.size();
    return base::ok();
  }
  std::size_t written() const { return written_; }

 private:
  http::ResponseWriter& w_;
  std::size_t written_ = 0;
};

bool is_fetch(const http::Request& r) { return r.header("X-Requested-With") == "fetch"; }

std::vector<std::string> split_names(std::string_view header) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = header.find(',');
    out.emplace_back(header.substr(0, comma));
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

bool tag_end(char c) { return c == ' ' || c == '>' || c == '\n' || c == '\t'; }

constexpr std::string_view kMark = "data-live-region=\"";

// Where each region's mark begins, found in one pass over the page; only the first mark of a
// name counts. A request naming thousands of regions then costs one look-up per name, not one
// scan of the page per name.
std::unordered_map<std::string_view, std::size_t> region_marks(std::string_view page) {
  std::unordered_map<std::string_view, std::size_t> marks;
  for (std::size_t at = page.find(kMark); at != std::string_view::npos;
       at = page.find(kMark, at + kMark.size())) {
    const std::size_t from = at + kMark.size();
    const auto quote = page.find('"', from);
    if (quote == std::string_view::npos) break;
    marks.try_emplace(page.substr(from, quote - from), at);
  }
  return marks;
}

// The element whose mark begins at `at`, from its "<" to its matching closing tag; "" when its
// closing tag is missing. The walk reads the element's own bytes and no further.
std::string_view cut_at(std::string_view page, std::size_t at) {
  if (at == 0) return {};
  const auto start = page.rfind('<', at - 1);
  if (start == std::string_view::npos) return {};
  const auto name_end = page.find_first_of(" >\n\t", start + 1);
  if (name_end == std::string_view::npos) return {};
  const std::string tag(page.substr(start + 1, name_end - start - 1));
  const std::string open = "<" + tag;
  const std::string close = "</" + tag + ">";
  std::size_t pos = start;
  int depth = 0;
  while (true) {
    const auto c = page.find(close, pos);
    if (c == std::string_view::npos) return {};
    // An opening tag counts only before the next closing one, so each step searches the
    // element's own bytes rather than the rest of the page.
    const auto o = page.substr(0, c).find(open, pos);
    if (o == std::string_view::npos) {
      pos = c + close.size();
      if (depth == 1) return page.substr(start, pos - start);
      --depth;
      continue;
    }
    pos = o + open.size();
    // Another tag whose name merely begins with the same letters does not nest.
    if (pos < page.size() && tag_end(page[pos])) ++depth;
  }
}

}  // namespace

void securePage(http::Headers& h) { h.set("Content-Security-Policy", kContentSecurityPolicy); }

std::string cutRegions(std::string_view page, std::span<const std::string> names) {
  std::string out;
  if (names.empty()) return out;
  const auto marks = region_marks(page);
  // Each region is written once, where it was first asked for: a list that repeats a name, or
  // names what the page lacks, costs no more than the page's own regions.
  std::unordered_set<std::string_view> written;
  for (const std::string& raw : names) {
    if (written.size() == marks.size()) break;
    const std::string_view name = base::trim(raw);
    if (name.empty()) continue;
    const auto mark = marks.find(name);
    if (mark == marks.end() || !written.insert(mark->first).second) continue;
    const std::string_view region = cut_at(page, mark->second);
    if (region.empty()) continue;
    out.append(region);
    out.push_back('\n');
  }
  return out;
}

bool regionsAsked(const http::Request& r) {
  return is_fetch(r) && !r.header("X-Live-Regions").empty();
}

bool wantsRegion(const http::Request& r, std::string_view name) {
  if (!regionsAsked(r)) return true;
  for (const std::string& item : split_names(r.header("X-Live-Regions"))) {
    if (base::trim(item) == name) return true;
  }
  return false;
}

void UI::complete(page& p, const http::Request& r, bool flash, bool self) {
  if (auto user = sessions_.Get(r, now())) {
    p.User = *user;
    p.Scope = user->Scope;
    p.CSRF = sessions_.CSRF(r);
    p.Path = r.path();
  }
  p.Version = version_;
  p.Now = now();
  const auto sight = eng_.Blind();
  p.Blind = sight.on;
  p.BlindWhy = sight.reason;
  if (self) p.Self = selfTrouble();
  if (flash && p.Flash.empty()) p.Flash = r.query_value("flash");
}

bool UI::execute(platform::tmpl::Sink& out, std::string_view name, page p) {
  const auto set = tmpl_.find(name);
  if (set == tmpl_.end()) return false;
  // The page's data moves into the template's value: a long list is not copied once more.
  nlohmann::json data = std::move(p.Data);
  nlohmann::json view = pageJSON(p);
  view["Data"] = std::move(data);
  if (auto done = set->second.execute(out, "layout", view, p.Pieces); !done) {
    log_.error("render", {base::Attr("template", name), base::Attr("err", done.error())});
    return false;
  }
  return true;
}

void pageHeaders(http::Headers& h, bool fetch, const page& p) {
  // Hardening: a page drawn for a signed-in account is that account's alone, so no shared
  // cache may keep it.
  h.set("Cache-Control",
        fetch || p.NoStore ? "no-store" : (p.User.ID != 0 ? "private, no-cache" : "no-cache"));
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("X-Frame-Options", "SAMEORIGIN");
  h.set("Referrer-Policy", "same-origin");
  securePage(h);
}

void UI::render(http::ResponseWriter& w, const http::Request& r, std::string_view name, page p,
                int code) {
  const bool fetch = is_fetch(r);
  auto& h = w.headers();
  h.add("Vary", "X-Requested-With");
  h.add("Vary", "X-Live-Regions");
  if (!tmpl_.contains(name)) {
    h.set("Cache-Control", fetch ? "no-store" : "no-cache");
    http::error(w, "no template " + std::string(name), 500);
    return;
  }
  complete(p, r, true, true);
  pageHeaders(h, fetch, p);

  if (regionsAsked(r)) {
    std::string whole;
    platform::tmpl::StringSink sink(whole);
    w.write_header(code);
    if (!execute(sink, name, std::move(p))) return;
    w.write(cutRegions(whole, split_names(r.header("X-Live-Regions"))));
    return;
  }
  w.write_header(code);
  AnswerSink sink(w);
  (void)execute(sink, name, std::move(p));  // a failure is logged; the page may then be cut short
}

std::optional<std::vector<std::string_view>> UI::drawnRegions(
    const http::Request& r, std::span<const regionTemplate> drawn) {
  if (!regionsAsked(r)) return std::nullopt;
  std::vector<std::string_view> asked;
  std::string_view rest = r.header("X-Live-Regions");
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view region = base::trim(rest.substr(0, comma));
    if (!region.empty()) {
      const auto at = std::find_if(drawn.begin(), drawn.end(),
                                   [&](const regionTemplate& d) { return d.region == region; });
      if (at == drawn.end()) return std::nullopt;
      // A region named again is drawn once, where it was first asked for.
      if (std::find(asked.begin(), asked.end(), at->region) == asked.end()) {
        asked.push_back(at->region);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return asked;
}

void UI::renderRegions(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                       page p, std::span<const regionTemplate> drawn, int code) {
  const auto set = tmpl_.find(name);
  const auto asked = drawnRegions(r, drawn);
  std::vector<std::string_view> tmpls;
  bool fits = asked && set != tmpl_.end();
  if (fits) {
    for (const std::string_view region : *asked) {
      const auto at = std::find_if(drawn.begin(), drawn.end(),
                                   [&](const regionTemplate& d) { return d.region == region; });
      if (!set->second.has(at->tmpl)) {
        fits = false;
        break;
      }
      tmpls.push_back(at->tmpl);
    }
  }
  if (!fits) return render(w, r, name, std::move(p), code);

  auto& h = w.headers();
  h.add("Vary", "X-Requested-With");
  h.add("Vary", "X-Live-Regions");
  complete(p, r, true, true);
  pageHeaders(h, true, p);
  nlohmann::json data = std::move(p.Data);
  nlohmann::json view = pageJSON(p);
  view["Data"] = std::move(data);
  w.write_header(code);
  AnswerSink sink(w);
  for (const std::string_view tmpl : tmpls) {
    const std::size_t before = sink.written();
    // As with a whole page, a failure is logged and ends the answer there.
    if (auto done = set->second.execute(sink, tmpl, view, p.Pieces); !done) {
      log_.error("render", {base::Attr("template", name), base::Attr("err", done.error())});
      return;
    }
    // A region the page does not hold contributes nothing, not even its line feed.
    if (sink.written() != before) w.write("\n");
  }
}

bool UI::renderInto(platform::tmpl::Sink& out, const http::Request& r, std::string_view name,
                    page p) {
  if (!tmpl_.contains(name)) return false;
  complete(p, r, false, !p.Public);
  return execute(out, name, std::move(p));
}

}  // namespace kestrane::ui
