// A console page of site rows through the template engine against the same HTML written by
// hand with {fmt} and the same escaping. Prints pages/s of both, their ratio and the bytes
// allocated per render.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/template/template.hpp"

namespace {

// Builds one 500-row page as JSON and renders it twice over, through the template strings and
// through hand-written appends that pick the escaping for each spot themselves. The two results
// must be byte-identical before anything is measured, so a change to a template string needs the
// same change in by_hand. After that check, main reads the allocation counter around one render of
// each kind, then times both in turn on the same data. The counter only grows, so a cost is the
// difference between two readings.
std::atomic<long long> g_bytes{0};

}  // namespace

// Counting allocations replaces the global operator new, which the address sanitizer also
// does: a sanitized build reports 0 bytes.
#ifndef __SANITIZE_ADDRESS__
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough because the counter is only a sum and publishes no other memory. It
  // adds the size asked for, and frees subtract nothing. Array new is counted too, since its
  // default form calls this one.
  g_bytes.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory here, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Replaced together with operator new: the memory comes from malloc, so it has to go back through
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using nlohmann::json;
using namespace kestrane::platform;

const char* kLayout =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>{{.Title}} — Kestrane</title>"
    "<link rel=\"stylesheet\" href=\"/static/style.css?v={{.Asset}}\"></head>"
    "<body class=\"nav-{{.Nav}}\" data-prefs=\"{{.Prefs}}\"><main>{{template \"content\" .}}</main>"
    "<script defer src=\"/static/app.js?v={{.Asset}}\"></script></body></html>\n";

// Inside this template the dot is one row, so .Title is the row's title and not the page's. Domain
// appears as text, in a path and in a query value, and by_hand chooses a different escaper for
// each.
const char* kRow =
    "{{define \"siterow\"}}<tr class=\"site {{.Class}}\" data-name=\"{{.Domain}}\" "
    "data-status=\"{{.Status}}\" data-owner=\"{{.Owner}}\"><td class=\"c-name\">"
    "<a href=\"/sites/{{.Domain}}\" title=\"{{.Title}}\">{{.Domain}}</a> "
    "<a href=\"{{.URL}}\" rel=\"noopener\" target=\"_blank\">open</a></td>"
    "<td class=\"c-ms\" data-ms=\"{{.Ms}}\">{{.Ms}} ms</td>"
    "<td><span class=\"tag {{.Class}}\">{{.Status}}</span></td>"
    "<td class=\"c-since\" data-t=\"{{.Since}}\">{{.Since}}</td>"
    "<td><a href=\"/hosts/{{.Host}}?tab=sites&amp;q={{.Domain}}\">{{.Host}}</a></td>"
    "<td><a href=\"/sites/{{.Domain}}/dns\" "
    "data-peek=\"/sites/{{.Domain}}/dns?modal=1\">dns</a></td>"
    "<td title=\"{{.Problem}}\">{{.Problem}}</td></tr>\n{{end}}";

const char* kPage =
    "{{define \"content\"}}<h1>{{.Title}}</h1><table class=\"tree\">"
    "{{range .Data.rows}}{{template \"siterow\" .}}{{end}}</table>{{end}}";

// Row values depend only on the index, so each run renders the same page. Row 7, for example, has
// status "degraded" (7 % 5 = 2), class "ok", 107 ms, minute 17 and the problem "cert-soon" (7 % 7
// = 0). The ampersand in each title and the quotes in Prefs give the escapers work.
json page_data(int rows) {
  // An explicit array, so that zero rows still yield an empty list and not a null.
  json r = json::array();
  const char* statuses[] = {"ok", "down", "degraded", "ok", "maintenance"};
  for (int i = 0; i < rows; ++i) {
    std::string d = "site" + std::to_string(i) + ".example.com";
    r.push_back({{"Class", i % 5 == 1 ? "down" : "ok"},
                 {"Domain", d},
                 {"Status", statuses[i % 5]},
                 {"Owner", "c" + std::to_string(i % 37)},
                 {"Title", "Site " + d + " & co"},
                 {"URL", "https://" + d + "/"},
                 {"Ms", 100 + i % 400},
                 {"Since", "2026-12-14 10:" + std::to_string(10 + i % 50)},
                 {"Host", "web" + std::to_string(i % 12) + ".example.net"},
                 {"Problem", i % 7 == 0 ? "cert-soon" : ""}});
  }
  return {{"Title", "Overview"},
          {"Nav", "overview"},
          {"Asset", "0123456789ab"},
          {"Prefs", "{\"card_up\":true}"},
          {"Data", {{"rows", std::move(r)}}}};
}

// Quotes use the numeric forms because main compares bytes: an equivalent spelling such as &quot;
// would count as a difference. Bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
void html(fmt::memory_buffer& b, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        b.append(std::string_view("&amp;"));
        break;
      case '<':
        b.append(std::string_view("&lt;"));
        break;
      case '>':
        b.append(std::string_view("&gt;"));
        break;
      case '"':
        b.append(std::string_view("&#34;"));
        break;
      case '\'':
        b.append(std::string_view("&#39;"));
        break;
      default:
        b.push_back(c);
    }
  }
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// With query set, everything outside the unreserved characters is percent-encoded, so a value
// cannot end its parameter: "a&b" becomes "a%26b". Otherwise URL delimiters stay as they are, and
// "a&b" becomes "a&amp;b", since the ampersand is legal in the URL but needs escaping in the
// attribute around it.
void url_part(fmt::memory_buffer& b, std::string_view s, bool query) {
  for (char c : s) {
    bool keep = unreserved(c) ||
                (!query && std::string_view(":/?#[]@!$()*+,;=").find(c) != std::string_view::npos);
    if (keep) {
      b.push_back(c);
    } else if (!query && (c == '&' || c == '\'')) {
      html(b, std::string_view(&c, 1));
    } else {
      // The cast keeps bytes above 0x7F from being formatted as negative numbers where char is
      // signed: 0xC3 gives %C3.
      fmt::format_to(std::back_inserter(b), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
}

void url_whole(fmt::memory_buffer& b, std::string_view s) {
  size_t e = s.find_first_of(":/?#");
  if (e != std::string_view::npos && s[e] == ':') {
    std::string_view scheme = s.substr(0, e);
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      b.push_back('#');
      return;
    }
  }
  url_part(b, s, false);
}

// Follows the layout with the page and row templates expanded in place. The keys used must exist,
// as operator[] on a const json does not add missing ones.
std::string by_hand(const json& p) {
  fmt::memory_buffer b;
  // Returns a view into the JSON without copying, valid while p lives unchanged. get_ref throws if
  // the value is not a string, which is why Ms is converted separately.
  auto s = [&](const json& j) -> std::string_view { return j.get_ref<const std::string&>(); };
  b.append(std::string_view("<!doctype html><html><head><meta charset=\"utf-8\"><title>"));
  html(b, s(p["Title"]));
  b.append(
      std::string_view(" — Kestrane</title><link rel=\"stylesheet\" href=\"/static/style.css?v="));
  url_part(b, s(p["Asset"]), true);
  b.append(std::string_view("\"></head><body class=\"nav-"));
  html(b, s(p["Nav"]));
  b.append(std::string_view("\" data-prefs=\""));
  html(b, s(p["Prefs"]));
  b.append(std::string_view("\"><main><h1>"));
  html(b, s(p["Title"]));
  b.append(std::string_view("</h1><table class=\"tree\">"));
  for (const auto& r : p["Data"]["rows"]) {
    auto d = s(r["Domain"]);
    std::string ms = std::to_string(r["Ms"].get<int>());
    b.append(std::string_view("<tr class=\"site "));
    html(b, s(r["Class"]));
    b.append(std::string_view("\" data-name=\""));
    html(b, d);
    b.append(std::string_view("\" data-status=\""));
    html(b, s(r["Status"]));
    b.append(std::string_view("\" data-owner=\""));
    html(b, s(r["Owner"]));
    b.append(std::string_view("\"><td class=\"c-name\"><a href=\"/sites/"));
    url_part(b, d, false);
    b.append(std::string_view("\" title=\""));
    html(b, s(r["Title"]));
    b.append(std::string_view("\">"));
    html(b, d);
    b.append(std::string_view("</a> <a href=\""));
    url_whole(b, s(r["URL"]));
    b.append(std::string_view(
        "\" rel=\"noopener\" target=\"_blank\">open</a></td><td class=\"c-ms\" data-ms=\""));
    html(b, ms);
    b.append(std::string_view("\">"));
    html(b, ms);
    b.append(std::string_view(" ms</td><td><span class=\"tag "));
    html(b, s(r["Class"]));
    b.append(std::string_view("\">"));
    html(b, s(r["Status"]));
    b.append(std::string_view("</span></td><td class=\"c-since\" data-t=\""));
    html(b, s(r["Since"]));
    b.append(std::string_view("\">"));
    html(b, s(r["Since"]));
    b.append(std::string_view("</td><td><a href=\"/hosts/"));
    url_part(b, s(r["Host"]), false);
    b.append(std::string_view("?tab=sites&amp;q="));
    url_part(b, d, true);
    b.append(std::string_view("\">"));
    html(b, s(r["Host"]));
    b.append(std::string_view("</a></td><td><a href=\"/sites/"));
    url_part(b, d, false);
    b.append(std::string_view("/dns\" data-peek=\"/sites/"));
    html(b, d);
    b.append(std::string_view("/dns?modal=1\">dns</a></td><td title=\""));
    html(b, s(r["Problem"]));
    b.append(std::string_view("\">"));
    html(b, s(r["Problem"]));
    b.append(std::string_view("</td></tr>\n"));
  }
  b.append(std::string_view("</table></main><script defer src=\"/static/app.js?v="));
  url_part(b, s(p["Asset"]), true);
  b.append(std::string_view("\"></script></body></html>\n"));
  return fmt::to_string(b);
}

template <class F>
double pages_per_second(int n, F&& f) {
  // The steady clock is unaffected by changes to the system time. 200 calls in 0.5 s give 400
  // pages/s.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return n / d.count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  tmpl::Builder b("layout", tmpl::FuncMap{});
  if (!b.parse("layout.html", kLayout) || !b.parse("_siterow.html", kRow) ||
      !b.parse("index.html", kPage)) {
    fmt::print(stderr, "parse failed\n");
    return 1;
  }
  auto set = b.build();
  if (!set) {
    fmt::print(stderr, "build: {}\n", set.error().message());
    return 1;
  }
  json data = page_data(500);
  auto a = set->render("layout", data);
  std::string h = by_hand(data);
  // The test for a failed render comes first, so *a is read only when there is a page.
  if (!a || *a != h) {
    fmt::print(stderr, "outputs differ\n");
    return 1;
  }
  // Adding up the sizes uses each render's result, so the timed work has a visible effect.
  size_t sink = 0;
  long long before = g_bytes.load();
  // Counts all bytes requested during the render, temporaries included, so the figure can exceed
  // the page's size.
  auto one = set->render("layout", data);
  long long engine_bytes = g_bytes.load() - before;
  before = g_bytes.load();
  std::string one_h = by_hand(data);
  long long hand_bytes = g_bytes.load() - before;
  double e = pages_per_second(n, [&] { sink += set->render("layout", data)->size(); });
  double w = pages_per_second(n, [&] { sink += by_hand(data).size(); });
  fmt::print("page                   500 rows, {} bytes\n", h.size());
  fmt::print("engine          {:10.1f} pages/s\n", e);
  fmt::print("by hand ({{fmt}}) {:10.1f} pages/s\n", w);
  // Below 1 the engine is the slower: 50 against 100 pages/s prints 0.50.
  fmt::print("ratio           {:10.2f}\n", e / w);
  fmt::print("allocated       {:10} bytes per render (by hand {})\n", engine_bytes, hand_bytes);
  // Exits 0 once the loops have produced output; a count of zero or less runs neither loop and
  // exits 1.
  return sink == 0;
}
