// The console's plain formatters: colour classes, relative times, milliseconds and the
// problem tooltips. The browser runtime keeps the same tables and thresholds.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/status/problems.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

// Matching is exact and case-sensitive, so "OK", an empty word or a status not listed here all
// come out as "unknown".
std::string statusClass(std::string_view word) {
  if (word == "ok") return "ok";
  if (word == "down" || word == "unreachable" || word == "critical") return "down";
  if (word == "degraded" || word == "inconsistent" || word == "shielded" || word == "confirming" ||
      word == "recovering" || word == "warning") {
    return "warn";
  }
  if (word == "external") return "ext";
  if (word == "maintenance") return "maint";
  if (word == "acknowledged") return "ack";
  if (word == "paused" || word == "suspended" || word == "disabled" || word == "expired" ||
      word == "archived") {
    return "mute";
  }
  return "unknown";
}

// The tags are listed here apart from the help table problemHelp reads, so a tag added only there
// is shown as "note".
std::string problemClass(std::string_view tag) {
  for (std::string_view t : {"dnssec", "timeout", "cert-bad", "nxdomain", "server-error"}) {
    if (tag == t) return "down";
  }
  for (std::string_view t :
       {"spf", "slow", "no-spf", "no-www", "spf-ours", "elsewhere", "forbidden", "not-found",
        "dns-differ", "mail-route", "shadow-zone", "holding-page", "registration"}) {
    if (tag == t) return "warn";
  }
  return "note";
}

std::string ago(base::Time t, base::Time now) {
  if (base::is_zero(t)) return "–";
  using namespace std::chrono;
  // Truncated toward zero, so a time ahead of now reads as a negative count of seconds.
  const std::int64_t secs = duration_cast<seconds>(now - t).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  // Hours run on to 48 so that the minutes stay visible: 90000 seconds gives "25h 00m", while
  // 172800 gives "2d". Days drop the remainder.
  if (secs < 48 * 3600) return fmt::format("{}h {:02}m", secs / 3600, (secs % 3600) / 60);
  return fmt::format("{}d", secs / 86400);
}

// Precision shrinks as the value grows, and the limits are tested before rounding: 9.996 ms still
// takes the two-decimal branch and prints "10.00 ms". A zero duration shows a dash, and a negative
// one gets two decimals.
std::string msText(base::Duration d) {
  if (d.count() == 0) return "–";
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms < 10) return fmt::format("{:.2f} ms", ms);
  if (ms < 100) return fmt::format("{:.1f} ms", ms);
  return fmt::format("{:.0f} ms", ms);
}

// An owner other than these three gives empty text, which leaves the tooltip from problemHelp
// ending in a newline.
std::string whoseText(std::string_view whose) {
  if (whose == "host") return "This one is the admin's to fix — ask them.";
  if (whose == "site") return "Whoever owns or maintains the site can put this right.";
  if (whose == "registrar") return "This is settled where the domain was bought, at its registrar.";
  return "";
}

std::string problemHelp(std::string_view tag) {
  const auto& help = engine::problemHelpByTag();
  const auto it = help.find(std::string(tag));
  // A tag without a help entry is returned as it stands, so the tooltip is empty only for an empty
  // tag.
  if (it == help.end()) return std::string(tag);
  const engine::ProblemHelp& h = it->second;
  return h.Label + " — " + h.Means + "\n" + h.Do + "\n" + whoseText(h.Whose);
}

}  // namespace kestrane::ui
