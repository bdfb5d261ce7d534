// Canonical URL discovery: which URL a site really lives at, or where it sends its visitors,
// found by probing its usual addresses with the HTTP check.
#include <chrono>
#include <map>

#include "base/text.hpp"
#include "checks/checks.hpp"
#include "checks/http.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/provision/names.hpp"
#include "platform/url/url.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

// An answer's final URL as the discovery counts it: a URL that ends at the root (no path, or
// "/" without a query) becomes scheme://host[:port]/; any other is kept as it came.
std::string normalised(const platform::url::URL& u, std::string_view text) {
  if (u.path.empty() || (u.path == "/" && u.raw_query.empty())) {
    return u.scheme + "://" + u.authority() + "/";
  }
  return std::string(text);
}

store::Event siteEvent(const store::Site& site, std::string kind, std::string summary,
                       base::Time now) {
  store::Event ev;
  ev.TS = now;
  ev.Kind = std::move(kind);
  ev.SubjectKind = "site";
  ev.SubjectID = site.ID;
  ev.Summary = std::move(summary);
  ev.Actor = "server";
  return ev;
}

}  // namespace

std::pair<std::string, std::string> EngineImpl::canonical(const base::Context& ctx,
                                                          const store::Site& site, base::Time now) {
  const std::string& d = site.Domain;
  std::vector<std::string> candidates = {"https://" + d + "/", "http://" + d + "/"};
  if (!d.starts_with("www.")) candidates.push_back("https://www." + d + "/");

  // The probe settings of a check of no kind whose own limit is the general check timeout.
  planned probe;
  probe.Timeout = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(cfg_.checks.timeout.value).count());
  const checks::Options o = options(probe);

  auto finals = [&](const std::string& url) {
    if (Fetch) return Fetch(ctx, url);
    checks::HTTPParams p;
    p.URL = url;
    p.Follow = 5;
    p.Family = 4;
    std::vector<std::string> out;
    for (const auto& a : checks::HTTP(ctx, o, p, now)) {
      if (a.Result.HTTPStatus != 0) out.push_back(a.Result.FinalURL);
    }
    return out;
  };

  std::map<std::string, int> counts;
  std::string first_own;
  std::string first_foreign;
  for (const auto& candidate : candidates) {
    for (const auto& final_url : finals(candidate)) {
      if (final_url.empty()) continue;
      auto u = platform::url::parse(final_url);
      if (!u || u->scheme.empty() || u->host.empty()) continue;
      const std::string url = normalised(*u, final_url);
      if (ownName(site, final_url)) {
        ++counts[url];
        if (first_own.empty()) first_own = url;
      } else if (first_foreign.empty()) {
        first_foreign = url;
      }
    }
  }

  std::string chosen;
  std::string forward;
  if (!first_own.empty()) {
    // The first own URL met wins a tie.
    chosen = first_own;
    for (const auto& [url, n] : counts) {
      if (n > counts[chosen]) chosen = url;
    }
  } else {
    chosen = "https://" + d + "/";
    forward = first_foreign;
  }

  // A failed write only costs a discovery next time.
  best_effort(store::SetCanonical(st_, site.ID, chosen, forward, now), "canonical URL not stored",
              base::Attr("site", site.ID));

  if (!site.CanonicalURL.empty() && site.CanonicalURL != chosen) {
    std::string summary = d + " canonical URL " + chosen;
    if (site.CanonicalURL != "none") summary += " (was " + site.CanonicalURL + ")";
    event(siteEvent(site, "site.canonical", std::move(summary), now));
  }
  if (!forward.empty() && forward != site.Forward) {
    std::string summary = d + " forwards to " + forward;
    if (!site.Forward.empty() && site.Forward != "none") summary += " (was " + site.Forward + ")";
    event(siteEvent(site, "site.forward", std::move(summary), now));
  }
  return {chosen, forward};
}

}  // namespace kestrane::engine
