// The template function map every console and status template formats with, and the plain
// formatters behind it.
//
// Arguments arrive as the page data holds them (page.hpp): times as RFC 3339 text, durations
// as integer nanoseconds. A value of the wrong type is read as that type's zero and the
// function answers its fallback; only a wrong number of arguments fails, when the set is
// parsed. None of these functions reads the store or keeps state.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/zone.hpp"
#include "config/values.hpp"
#include "engine/status/problems.hpp"
#include "platform/url/url.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

namespace tmpl = platform::tmpl;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Args = std::span<const tmpl::Value>;
using Out = base::Result<tmpl::Value>;

tmpl::Value text_value(std::string s) { return tmpl::Value(json(std::move(s))); }

std::string text_arg(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A whole number from the data: integers as they are (an unsigned one above the signed range
// held at its top), reals truncated and held inside the range; anything else 0.
std::int64_t int_arg(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > std::uint64_t(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

double real_arg(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

base::Duration dur_arg(const json& v) { return base::Duration(int_arg(v)); }

// Seconds as a duration, held where nanoseconds still fit.
base::Duration seconds_dur(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::clamp(s, -kMax, kMax));
}

// The zero time for absent, null, "", the year-one zero of other writers or anything that
// does not read as RFC 3339.
base::Time time_arg(const json& v) {
  if (!v.is_string()) return base::Time{};
  const auto& text = v.get_ref<const std::string&>();
  if (text.empty() || text.starts_with("0001-01-01")) return base::Time{};
  return base::parse_rfc3339(text).value_or(base::Time{});
}

struct local_parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> clock;
};

local_parts local_of(base::Time t) {
  using namespace std::chrono;
  const base::Duration c = base::local_clock(t, base::process_zone());
  const auto day = floor<days>(c);
  return {year_month_day{sys_days{day}}, hh_mm_ss<seconds>{floor<seconds>(c - day)}};
}

std::string date_text(const local_parts& p) {
  return fmt::format("{:04}-{:02}-{:02}", int(p.date.year()), unsigned(p.date.month()),
                     unsigned(p.date.day()));
}

std::string number_text(const json& v) {
  char buf[32];
  std::to_chars_result r{};
  if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
  } else {
    const double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    r = std::to_chars(buf, buf + sizeof buf, d);
  }
  return std::string(buf, r.ptr);
}

std::string tparams_text(const json& params) {
  if (!params.is_object()) return "";
  std::string out;
  for (std::string_view key : {"url", "host", "port", "name", "domain", "types", "resolver",
                               "family", "keyword", "status"}) {
    const auto it = params.find(key);
    if (it == params.end()) continue;
    const std::string value = defaultText(*it);
    if (value.empty() || value == "0") continue;
    if (!out.empty()) out += " · ";
    const bool bare = key == "url" || key == "host" || key == "name" || key == "domain";
    out += bare ? value : std::string(key) + " " + value;
  }
  return out;
}

bool card_off(const json& prefs, const json& name, const json& fallback) {
  if (prefs.is_object()) {
    const auto it = prefs.find("card_" + defaultText(name));
    if (it != prefs.end() && it->is_boolean()) return !it->get<bool>();
  }
  return text_arg(fallback) == "off";
}

// An address from outside is linked only when it is an absolute http or https URL: the
// template engine's own filter admits "mailto:", which is fine for the console's own links
// but not for a peer's.
std::string outside_url(std::string_view s) {
  const auto u = platform::url::parse(s);
  if (!u || !u->has_authority || u->host.empty()) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  return std::string(s);
}

json problem_of(std::string_view tag) {
  const auto& help = engine::problemHelpByTag();
  const auto it = help.find(std::string(tag));
  const engine::ProblemHelp h = it == help.end() ? engine::ProblemHelp{} : it->second;
  return json{{"Label", h.Label}, {"Means", h.Means}, {"Do", h.Do}, {"Whose", h.Whose}};
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// A duration to the nearest whole second, an exact half away from zero.
base::Duration round_seconds(base::Duration d) {
  const std::int64_t ns = d.count();
  constexpr std::int64_t kSec = 1'000'000'000;
  std::int64_t s = ns / kSec;
  const std::int64_t rest = ns % kSec;
  if (rest >= kSec / 2) ++s;
  if (rest <= -kSec / 2) --s;
  return seconds_dur(s);
}

void add(tmpl::FuncMap& m, std::string name, tmpl::Function fn, int min_args, int max_args) {
  m[std::move(name)] = tmpl::Func{std::move(fn), min_args, max_args};
}

// A one-argument function of one value's text.
void add_text(tmpl::FuncMap& m, std::string name, std::function<std::string(const json&)> fn) {
  add(
      m, std::move(name),
      [fn = std::move(fn)](Args a) -> Out { return text_value(fn(a[0].json())); }, 1, 1);
}

}  // namespace

// A value in its default text form: text unchanged, true or false, numbers in the engine's
// shortest form (443, not 443.000000), a list as its items between brackets separated by
// blanks, null as "", an object as JSON.
std::string defaultText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return number_text(v);
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += defaultText(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object:
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
    default:
      return "";
  }
}

// Every byte but the unreserved ones as %XX, so the text stays one path segment whatever it
// holds ("/", "?", "#" or a "%" that would read as an escape).
std::string pathSegment(std::string_view s) { return base::percent_encode(s); }

std::string humanBytes(std::int64_t n) {
  constexpr double kKi = 1024.0;
  const auto at_least = [n](double limit) { return static_cast<double>(n) >= limit; };
  const double v = static_cast<double>(n);
  if (at_least(kKi * kKi * kKi * kKi)) return fmt::format("{:.1f} TB", v / (kKi * kKi * kKi * kKi));
  if (at_least(kKi * kKi * kKi)) return fmt::format("{:.1f} GB", v / (kKi * kKi * kKi));
  if (at_least(kKi * kKi)) return fmt::format("{:.1f} MB", v / (kKi * kKi));
  if (at_least(kKi)) return fmt::format("{:.1f} kB", v / kKi);
  return fmt::format("{} B", n);
}

std::int64_t durUnit(std::int64_t seconds) {
  for (const std::int64_t unit : {86400, 3600, 60}) {
    if (seconds >= unit && seconds % unit == 0) return unit;
  }
  return 1;
}

int svcRank(std::string_view name) {
  const std::string n = base::to_lower(name);
  const auto has = [&n](std::string_view w) { return n.find(w) != std::string::npos; };
  if (has("ping")) return 0;
  if (has("web")) return 1;
  if (has("mysql") || has("mariadb") || has("postgres")) return 2;
  if (has("resolver") || has("dns")) return 3;
  if (has("panel")) return 4;
  if (has("smtp")) return 5;
  if (has("imap")) return 6;
  if (has("pop")) return 7;
  return 8;
}

std::string impactWord(std::string_view impact) {
  if (impact == "outage") return "Outage";
  if (impact == "degraded") return "Degraded performance";
  return "Notice";
}

std::string incidentStatusWord(std::string_view status) {
  if (status == "investigating") return "Investigating";
  if (status == "identified") return "Identified";
  if (status == "monitoring") return "Monitoring";
  if (status == "resolved") return "Resolved";
  return std::string(status);
}

std::string paragraphs(std::string_view text) {
  std::string t;
  const std::string_view trimmed = base::trim(text);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    t += trimmed[i];
  }
  std::string out;
  for (const std::string& raw : base::split(t, "\n\n")) {
    const std::string_view piece = base::trim(raw);
    if (piece.empty()) continue;
    out += "<p>";
    for (const char c : piece) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\0':
          out += "\uFFFD";
          break;
        case '\n':
          out += "<br>";
          break;
        default:
          out += c;
      }
    }
    out += "</p>";
  }
  return out;
}

std::string localText(base::Time t) {
  if (base::is_zero(t)) return "";
  const local_parts p = local_of(t);
  return fmt::format("{}T{:02}:{:02}", date_text(p), p.clock.hours().count(),
                     p.clock.minutes().count());
}

std::string whenText(base::Time t) {
  if (base::is_zero(t)) return "–";
  const local_parts p = local_of(t);
  return fmt::format("{} {:02}:{:02}:{:02}", date_text(p), p.clock.hours().count(),
                     p.clock.minutes().count(), p.clock.seconds().count());
}

tmpl::FuncMap UI::funcs() const {
  tmpl::FuncMap m;
  add(
      m, "T", [](Args a) -> Out { return a[0]; }, 1, 1);
  add_text(m, "asset",
           [hash = assetHash_](const json& v) { return "/static/" + text_arg(v) + "?v=" + hash; });
  add_text(m, "ago", [this](const json& v) { return ago(time_arg(v), now()); });
  add_text(m, "ms", [](const json& v) { return msText(dur_arg(v)); });
  add_text(m, "local", [](const json& v) { return localText(time_arg(v)); });
  add(
      m, "paragraphs",
      [](Args a) -> Out { return tmpl::Value::safe_html(paragraphs(text_arg(a[0].json()))); }, 1,
      1);
  // A chart drawn by lineChart: only catalogue labels, escaped, and numbers enter it. Only
  // text carrying this UI's random mark is markup; any other text, whatever it starts with,
  // shows nothing.
  add(
      m, "drawnChart",
      [mark = chartMark_](Args a) -> Out {
        const std::string svg = text_arg(a[0].json());
        if (mark.empty() || !svg.starts_with(mark)) return text_value("");
        return tmpl::Value::safe_html(svg.substr(mark.size()));
      },
      1, 1);
  add_text(m, "impactWord", [](const json& v) { return impactWord(text_arg(v)); });
  add_text(m, "statusWord", [](const json& v) { return incidentStatusWord(text_arg(v)); });
  add_text(m, "when", [](const json& v) { return whenText(time_arg(v)); });
  add_text(m, "problemLabel", [](const json& v) {
    const std::string tag = text_arg(v);
    const auto& help = engine::problemHelpByTag();
    const auto it = help.find(tag);
    return it == help.end() ? tag : it->second.Label;
  });
  add_text(m, "problemClass", [](const json& v) { return problemClass(text_arg(v)); });
  add_text(m, "problemHelp", [](const json& v) { return problemHelp(text_arg(v)); });
  add(
      m, "problemOf", [](Args a) -> Out { return tmpl::Value(problem_of(text_arg(a[0].json()))); },
      1, 1);
  add_text(m, "problemWhose", [](const json& v) { return whoseText(text_arg(v)); });
  add_text(m, "pct1", [](const json& v) {
    // nearbyint rounds in the default mode: an exact half goes to the even neighbour.
    return fmt::format("{:.0f}%", std::nearbyint(static_cast<double>(int_arg(v)) / 10.0));
  });
  add_text(m, "bytes", [](const json& v) { return humanBytes(int_arg(v)); });
  add_text(m, "rate", [](const json& v) { return humanBytes(int_arg(v)) + "/s"; });
  add_text(m, "date", [](const json& v) {
    const base::Time t = time_arg(v);
    return base::is_zero(t) ? std::string("–") : date_text(local_of(t));
  });
  add_text(m, "dur", [](const json& v) { return base::duration_text(round_seconds(dur_arg(v))); });
  add_text(m, "every", [](const json& v) { return config::Every(dur_arg(v)); });
  add_text(m, "seconds", [](const json& v) { return config::Every(seconds_dur(int_arg(v))); });
  add(
      m, "secs",
      [](Args a) -> Out {
        return tmpl::Value(
            json(std::chrono::duration_cast<std::chrono::seconds>(dur_arg(a[0].json())).count()));
      },
      1, 1);
  add(
      m, "seconds_choices",
      [](Args) -> Out {
        return tmpl::Value(json::array(
            {1, 2, 5, 10, 30, 60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400}));
      },
      0, 0);
  add(
      m, "durn",
      [](Args a) -> Out {
        const std::int64_t s = int_arg(a[0].json());
        return tmpl::Value(json(s < 1 ? std::int64_t{5} : s / durUnit(s)));
      },
      1, 1);
  add(
      m, "duru", [](Args a) -> Out { return tmpl::Value(json(durUnit(int_arg(a[0].json())))); }, 1,
      1);
  add_text(m, "statusClass", [](const json& v) { return statusClass(text_arg(v)); });
  add(
      m, "join",
      [](Args a) -> Out {
        std::string out;
        const json& list = a[0].json();
        if (!list.is_array()) return text_value("");
        const std::string sep = defaultText(a[1].json());
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out += sep;
          out += defaultText(list[i]);
        }
        return text_value(std::move(out));
      },
      2, 2);
  add_text(m, "json", [](const json& v) {
    try {
      return v.dump();
    } catch (const json::exception&) {
      return std::string();  // text that is not UTF-8 has no JSON form
    }
  });
  add(
      m, "cardOff",
      [](Args a) -> Out {
        return tmpl::Value(json(card_off(a[0].json(), a[1].json(), a[2].json())));
      },
      3, 3);
  add_text(m, "lbl", [](const json& v) {
    const std::string w = text_arg(v);
    return w == "ok" ? std::string("up") : w;
  });
  add_text(m, "lower", [](const json& v) { return base::to_lower(text_arg(v)); });
  // Whether a path lies in the section a tab stands for: the section's own address or any
  // address below it, so that a channel's page still marks the channels' tab.
  add(
      m, "under",
      [](Args a) -> Out {
        const std::string path = text_arg(a[0].json());
        const std::string section = text_arg(a[1].json());
        const bool in = !section.empty() && path.starts_with(section) &&
                        (path.size() == section.size() || path[section.size()] == '/');
        return tmpl::Value(json(in));
      },
      2, 2);
  add(
      m, "has",
      [](Args a) -> Out {
        const json& list = a[0].json();
        const json& want = a[1].json();
        bool found = false;
        if (list.is_array() && want.is_string()) {
          for (const json& e : list) found = found || (e.is_string() && e == want);
        }
        return tmpl::Value(json(found));
      },
      2, 2);
  add(
      m, "dict",
      [](Args a) -> Out {
        json out = json::object();
        for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
          out[defaultText(a[i].json())] = a[i + 1].json();
        }
        return tmpl::Value(std::move(out));
      },
      0, -1);
  add_text(m, "pct", [](const json& v) { return fmt::format("{:.2f}%", real_arg(v) * 100.0); });
  add(
      m, "mul",
      [](Args a) -> Out {
        return tmpl::Value(json(real_arg(a[0].json()) * real_arg(a[1].json())));
      },
      2, 2);
  add(
      m, "add",
      [](Args a) -> Out {
        return tmpl::Value(json(sat_add(int_arg(a[0].json()), int_arg(a[1].json()))));
      },
      2, 2);
  add_text(m, "tparams", [](const json& v) { return tparams_text(v); });
  // A real with a fixed number of decimals (0 to 6): the figures the page script reads back.
  add(
      m, "fixed",
      [](Args a) -> Out {
        const double v = real_arg(a[0].json());
        const auto places = static_cast<int>(std::clamp<std::int64_t>(int_arg(a[1].json()), 0, 6));
        return text_value(std::isfinite(v) ? fmt::format("{:.{}f}", v, places) : "0");
      },
      2, 2);
  add_text(m, "importanceWord", [](const json& v) {
    std::map<std::string, int, std::less<>> levels;
    if (v.is_object()) {
      for (const auto& [kind, level] : v.items()) {
        levels[kind] = static_cast<int>(std::clamp<std::int64_t>(int_arg(level), -1000, 1000));
      }
    }
    return importanceWord(levels);
  });

  // Beyond the formatting functions: stand-ins for what templates would otherwise compute
  // from the records themselves.
  add(
      m, "unix",
      [](Args a) -> Out { return tmpl::Value(json(base::to_unix(time_arg(a[0].json())))); }, 1, 1);
  add(
      m, "millis",
      [](Args a) -> Out {
        return tmpl::Value(json(
            std::chrono::duration_cast<std::chrono::milliseconds>(dur_arg(a[0].json())).count()));
      },
      1, 1);
  add_text(m, "seg", [](const json& v) { return pathSegment(defaultText(v)); });
  add_text(m, "outside", [](const json& v) { return outside_url(text_arg(v)); });
  return m;
}

}  // namespace kestrane::ui
