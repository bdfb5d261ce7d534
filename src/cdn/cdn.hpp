// Edge networks (CDNs): which address prefixes belong to which provider.
//
// A provider is described by a YAML file (read leniently: unknown keys are ignored): the files
// built into the executable under networks/ and any "*.yaml" in the networks directory, where a
// file naming a provider already seen replaces it whole. Refresh rebuilds the file of the one
// provider that publishes its lists, from those lists, and writes it atomically (a reader never
// sees half a list).
//
// A Set never changes once loaded and may be read by any number of threads; a refresh makes
// a new file, from which the owner loads a new Set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/embedded/embedded.hpp"

namespace kestrane::cdn {

struct Provider {
  std::string Name;   // also the value results carry as their CDN
  std::string Label;  // for people; the name when the file gives none
  std::string Source;
  std::string Read;  // year-month-day
  std::vector<std::string> Prefixes;
  std::string File;  // where it was read from (never serialised)
};

// {"name", "label", "source" (left out when empty), "read" (the same), "prefixes"}.
nlohmann::json ToJSON(const Provider& p);

// An address prefix with its host bits cleared.
struct Prefix {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> bytes{};
  int bits = 0;

  bool contains(std::span<const uint8_t> addr) const;
  std::string string() const;
};

// Parses "a.b.c.d/n" or "v6/n" (white space around it ignored), clearing the host bits; the
// failure text says what is wrong.
base::Result<Prefix> ParsePrefix(std::string_view text);

class Set {
 public:
  // The name of the provider whose prefix holds the address (4 or 16 bytes; an IPv4-mapped
  // IPv6 address counts as IPv4), "" when none does or the address is not 4 or 16 bytes.
  std::string Of(std::span<const uint8_t> addr) const;
  // Of of the address written in text; "" when the text is not an address.
  std::string OfString(std::string_view text) const;
  // The providers, sorted by name.
  const std::vector<Provider>& Providers() const { return providers_; }
  // The provider's label when it has one, else the name itself.
  std::string Label(std::string_view name) const;

 private:
  friend base::Result<Set> Load(const platform::embedded::Tree*, std::string_view);
  struct entry {
    Prefix prefix;
    std::string name;
  };
  std::vector<Provider> providers_;
  std::vector<entry> entries_;
  std::map<std::string, std::string, std::less<>> labels_;
};

// The providers of tree's "networks/*.yaml" (when a tree is given) and of the "*.yaml" files in
// dir (when not empty; a missing directory has none). The first failure ends loading.
base::Result<Set> Load(const platform::embedded::Tree* tree, std::string_view dir);

// One HTTP answer of a list fetch.
struct Fetched {
  int status = 0;
  std::string body;  // at most the limit asked for
};
// Fetches a URL with GET and User-Agent "Kestrane", reading at most max_body bytes of the body.
using Fetcher = std::function<base::Result<Fetched>(const base::Context& ctx,
                                                    const std::string& url, std::size_t max_body)>;
// A fetcher on the outbound HTTP client with a whole-request time limit; redirects are not
// followed.
Fetcher HTTPFetcher(base::Duration limit = std::chrono::seconds(20));

// Where the published lists are read.
struct ListURLs {
  std::string v4 = "https://www.cloudflare.com/ips-v4";
  std::string v6 = "https://www.cloudflare.com/ips-v6";
};

// Rebuilds the file of provider name in dir (only "cloudflare" publishes lists) from the
// published lists, stamped with the read date, and returns the provider read from them. A
// failure leaves the file as it was; a name without published lists fails with kind invalid
// (the asker's mistake, not the network's).
base::Result<Provider> Refresh(const base::Context& ctx, const Fetcher& fetch,
                               std::string_view name, std::string_view dir, std::string_view read,
                               const ListURLs& urls = ListURLs());

}  // namespace kestrane::cdn
