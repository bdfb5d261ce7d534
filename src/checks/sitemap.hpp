// The sitemap check: reads a site's robots.txt the way a crawler starts, follows the sitemap
// addresses it announces (or tries /sitemap.xml), walks sitemap index files breadth first
// within fixed limits and counts the page addresses listed. It never fails the site: what it
// found is told in its message, its readings and the problem code "no-sitemap".
//
// Every request, and every redirect hop, goes only to an address the guard vetted, since
// robots.txt and sitemap files name addresses of their own choosing. Plain functions without
// state; safe on any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "checks/checks.hpp"

namespace kestrane::checks {

struct SitemapParams {
  std::string Domain;  // "domain": requests go to "https://" + the domain

  // "sitemap:" and the canonical JSON.
  std::string Key() const;
};

// Always exactly one result, status "ok".
std::vector<Result> Sitemap(const base::Context& ctx, Options o, SitemapParams p, base::Time now);

// One fetch of the walk: the status (0 when the request failed), the body read up to the
// limit, and the failure's text ("" when none).
struct Fetched {
  int status = 0;
  std::string body;
  std::string error;
};
using SitemapFetch = std::function<Fetched(const std::string& url, size_t limit)>;

// What a walk found.
struct SitemapWalk {
  int links = 0;      // page addresses in the plain sitemaps read
  int files = 0;      // files read (plain and index)
  int indexes = 0;    // index files read
  std::string first;  // the first address that answered 200
  std::string cut;    // why the walk stopped short, "" when it did not
};

// Breadth first from starts: at most 50 files, index addresses followed to depth 4.
SitemapWalk walkSitemaps(const std::vector<std::string>& starts, const SitemapFetch& fetch);

// The absolute "http…" sitemap addresses a robots.txt announces, at most five, in order.
std::vector<std::string> robots_sitemaps(std::string_view robots);

// Whether a failure text tells of a time-out.
bool isTimeout(std::string_view error);
// "did not answer in time" for a time-out, else the text after the last ": ".
std::string shortErr(std::string_view error);

}  // namespace kestrane::checks
