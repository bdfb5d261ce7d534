/*
 * Maps addresses to the edge network that owns them, from YAML provider files, and rebuilds one
 * such file from lists fetched over HTTP. Load parses the embedded files and then the directory's
 * into a map keyed by provider name, and flattens what is left into the entries, labels and
 * providers of a Set. Refresh works the other way: it fetches both lists, checks each line with
 * ParsePrefix, as Load will, and renames a finished file into place. It touches no loaded Set, so
 * its result shows only after another Load.
 */
#include "cdn/cdn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/net/http_client.hpp"
#include "platform/url/url.hpp"

namespace kestrane::cdn {

namespace {

// Applies to each list on its own, since fetch_list passes it with every request.
constexpr std::size_t max_list_bytes = 65536;

// A missing key and an explicit null both read as "". A list or mapping in this place makes
// as<std::string> throw, which parse turns into a failure.
std::string text_of(const YAML::Node& n) {
  if (!n || n.IsNull()) return {};
  return n.as<std::string>();
}

base::Result<Provider> parse(const std::string& file, std::string_view content) {
  Provider p;
  try {
    YAML::Node doc = YAML::Load(std::string(content));
    // An empty file loads as null and skips this block, so it fails below for want of a name
    // rather than as "not a mapping".
    if (doc && !doc.IsNull()) {
      if (!doc.IsMap()) throw YAML::RepresentationException(doc.Mark(), "not a mapping");
      p.Name = text_of(doc["name"]);
      p.Label = text_of(doc["label"]);
      p.Source = text_of(doc["source"]);
      p.Read = text_of(doc["read"]);
      // Prefixes stay text here. Load parses them only for providers that survive replacement, so
      // a bad prefix in a replaced file does not stop loading.
      if (auto list = doc["prefixes"]; list && !list.IsNull())
        for (const auto& item : list) p.Prefixes.push_back(item.as<std::string>());
    }
  } catch (const YAML::Exception& e) {
    std::string msg = e.mark.is_null()
                          ? "yaml: " + e.msg
                          : "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return base::fail(file + ": " + msg);
  }
  // Load keys its map by this name, so a file without one has no place in the set.
  if (p.Name.empty()) return base::fail(file + ": a network needs a name");
  if (p.Label.empty()) p.Label = p.Name;
  p.File = file;
  return p;
}

// The address's bytes with an IPv4-mapped IPv6 address turned into IPv4.
std::span<const uint8_t> unmap(std::span<const uint8_t> a) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.size() == 16 && std::equal(a.begin(), a.begin() + 12, mapped)) return a.subspan(12);
  return a;
}

}  // namespace

nlohmann::json ToJSON(const Provider& p) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = p.Name;
  j["label"] = p.Label;
  if (!p.Source.empty()) j["source"] = p.Source;
  if (!p.Read.empty()) j["read"] = p.Read;
  // The prefixes go out as the file wrote them, not in the cleared form ParsePrefix makes.
  j["prefixes"] = p.Prefixes;
  return j;
}

// Compares the whole bytes first, then the leftover bits under a mask. It relies on the stored
// host bits being zero, which ParsePrefix ensures; a Prefix filled in by hand must keep to that.
bool Prefix::contains(std::span<const uint8_t> addr) const {
  std::size_t len = family == 4 ? 4 : 16;
  if (addr.size() != len) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (addr[static_cast<std::size_t>(i)] != bytes[static_cast<std::size_t>(i)]) return false;
  int rest = bits % 8;
  // Must come before addr[full] is read: for a /32 or a /128, full is one past the address's last
  // byte.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  auto i = static_cast<std::size_t>(full);
  return (addr[i] & mask) == bytes[i];
}

std::string Prefix::string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  std::string_view t = base::trim(text);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return base::fail(base::ErrKind::invalid, "no '/'");
  std::string addr(t.substr(0, slash));
  std::string_view bits_text = t.substr(slash + 1);
  Prefix p;
  if (addr.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, addr.c_str(), p.bytes.data()) != 1)
      return base::fail(base::ErrKind::invalid, "bad IPv6 address " + base::quote(addr));
    p.family = 6;
  } else {
    if (inet_pton(AF_INET, addr.c_str(), p.bytes.data()) != 1)
      return base::fail(base::ErrKind::invalid, "bad IPv4 address " + base::quote(addr));
    p.family = 4;
  }
  // Only one to three plain digits pass: "0" is accepted, while "", "+8" and "08" are refused.
  // With no sign possible, the test below needs only an upper bound, which depends on the family
  // set above.
  int64_t bits = -1;
  bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                std::all_of(bits_text.begin(), bits_text.end(),
                            [](char c) { return c >= '0' && c <= '9'; }) &&
                !(bits_text.size() > 1 && bits_text.front() == '0');
  if (!digits || !base::parse_int(bits_text, &bits) || bits > (p.family == 4 ? 32 : 128))
    return base::fail(base::ErrKind::invalid, "bad bits after slash: " + base::quote(bits_text));
  p.bits = static_cast<int>(bits);
  // Clear the host bits: 104.16.1.0/13 is kept as 104.16.0.0/13.
  for (int i = 0; i < 16; ++i) {
    // How many bits of byte i belong to the prefix. For /13, byte 0 keeps 8, byte 1 keeps 5 (mask
    // 0xf8) and the others none.
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    auto mask = static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
    p.bytes[static_cast<std::size_t>(i)] &= mask;
  }
  return p;
}

std::string Set::Of(std::span<const uint8_t> addr) const {
  auto a = unmap(addr);
  if (a.size() != 4 && a.size() != 16) return {};
  // The first match wins, not the longest. Load adds entries by provider name and then in file
  // order, so where two providers overlap, the name that sorts first is returned.
  for (const auto& e : entries_)
    if (e.prefix.contains(a)) return e.name;
  return {};
}

std::string Set::OfString(std::string_view text) const {
  // inet_pton needs a terminated string, which a string_view does not promise. It takes a bare
  // address only, so text with a port or a prefix length gives "".
  std::string t(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return Of(std::span<const uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return Of(std::span<const uint8_t>(buf, 16));
  return {};
}

std::string Set::Label(std::string_view name) const {
  // The map's std::less<> lets a string_view be looked up without building a string.
  auto it = labels_.find(name);
  if (it != labels_.end() && !it->second.empty()) return it->second;
  return std::string(name);
}

base::Result<Set> Load(const platform::embedded::Tree* tree, std::string_view dir) {
  std::map<std::string, Provider> byName;
  if (tree) {
    for (const auto& name : tree->list("networks")) {
      if (name.back() == '/' || !base::ends_with(name, ".yaml")) continue;
      std::string path = "networks/" + name;
      auto content = tree->file(path);
      if (!content) return base::fail("open " + path + ": file does not exist");
      auto p = parse(path, *content);
      if (!p) return base::fail(p.error());
      // Assignment replaces an earlier provider of this name whole; prefixes are not merged.
      // std::move is only a cast here, so p->Name is still intact when the key is read.
      byName[p->Name] = std::move(*p);
    }
  }
  // Read after the tree, so that a file in the directory overrides the built-in one.
  if (!dir.empty()) {
    for (const auto& path : base::files_with_suffix(dir, ".yaml")) {
      auto content = base::read_file(path);
      if (!content) return base::fail(content.error());
      auto p = parse(path, *content);
      if (!p) return base::fail(p.error());
      byName[p->Name] = std::move(*p);
    }
  }
  Set s;
  // The map's order gives Providers() its sorting and fixes the order in which Of tries the
  // entries.
  for (auto& [name, p] : byName) {
    s.labels_[name] = p.Label;
    for (const auto& text : p.Prefixes) {
      auto prefix = ParsePrefix(text);
      if (!prefix)
        return base::fail(prefix.error().with_message(
            p.File + ": " + base::quote(base::trim(text)) + ": " + prefix.error().message()));
      s.entries_.push_back({*prefix, name});
    }
    // Moved last, because the loop above still reads p.Prefixes and p.File.
    s.providers_.push_back(std::move(p));
  }
  return s;
}

namespace {

// The list's lines, trimmed, without blank lines and comments.
std::vector<std::string> list_lines(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& line : base::split(body, "\n")) {
    std::string_view t = base::trim(line);
    if (t.empty() || t.front() == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

base::Result<std::vector<std::string>> fetch_list(const base::Context& ctx, const Fetcher& fetch,
                                                  const std::string& url) {
  auto r = fetch(ctx, url, max_list_bytes);
  if (!r) return base::fail(r.error());
  // Redirects count as failures too: HTTPFetcher does not follow them, so a 301 ends here as "HTTP
  // 301".
  if (r->status != 200) return base::fail(url + ": HTTP " + std::to_string(r->status));
  return list_lines(r->body);
}

// Writes the keys parse reads, so the file loads back as the same provider; File is left out.
std::string encode(const Provider& p) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << p.Name;
  out << YAML::Key << "label" << YAML::Value << p.Label;
  out << YAML::Key << "source" << YAML::Value << p.Source;
  // Quoted so that it stays a string: some YAML readers take a bare date for a timestamp.
  out << YAML::Key << "read" << YAML::Value << YAML::DoubleQuoted << p.Read;
  out << YAML::Key << "prefixes" << YAML::Value << YAML::BeginSeq;
  for (const auto& x : p.Prefixes) out << x;
  out << YAML::EndSeq << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Writes the file through a temporary file in the same directory, synced and renamed over the
// old one, so that a reader sees either the old list or the whole new one.
base::Result<void> write_atomically(const std::string& path, std::string_view data) {
  std::random_device rd;
  // The random suffix with O_EXCL keeps two writers from sharing a temporary file: a clash fails
  // at open. The name no longer ends in ".yaml", so Load does not take a leftover for a provider
  // file.
  std::string tmp = path + ".tmp-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail("open " + tmp + ": " + base::errno_text(errno));
  auto fail_with = [&](const std::string& what) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(what + " " + path + ": " + base::errno_text(e));
  };
  std::size_t done = 0;
  // write may take only part of the data, so each round goes on from done; an interrupted call is
  // simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with("write");
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail_with("sync");
  // Not handled through fail_with, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail("close " + path + ": " + base::errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail("rename " + path + ": " + base::errno_text(e));
  }
  // The new name is durable only once the directory is synced too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Failures here are ignored: the new file is already in place, so the write still counts as
  // done. A path without a directory part means the current one.
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::ok();
}

// Creates the directory and its missing parents with mode 0755 (less the umask).
base::Result<void> make_dirs(const std::filesystem::path& d) {
  // Grows one part at a time: "/a/b" tries "/", "/a" and "/a/b". Those that exist answer EEXIST
  // and are passed over.
  std::filesystem::path cur;
  for (const auto& part : d) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return base::fail("mkdir " + cur.string() + ": " + base::errno_text(errno));
  }
  // EEXIST also comes back for a plain file, so only this check proves that the path is a
  // directory.
  struct stat st {};
  if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::fail("mkdir " + d.string() + ": not a directory");
  return base::ok();
}

}  // namespace

Fetcher HTTPFetcher(base::Duration limit) {
  return [limit](const base::Context& ctx, const std::string& url,
                 std::size_t max_body) -> base::Result<Fetched> {
    namespace net = platform::net;
    const std::string what = "get " + base::quote(url);
    // One deadline covers the name lookup and the HTTP exchange together, and the caller's own
    // context still applies.
    base::Context limited = ctx.with_timeout(limit);
    auto parts = platform::url::parse(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
      return base::fail(what + ": not an http(s) URL");
    // The lists' address is the operator's own choice (or the provider's well-known one),
    // so the name is looked up as it is, with no guard between.
    net::IP pin;
    if (auto literal = net::IP::parse(parts->host)) {
      pin = literal->unmap();
    } else if (parts->host == "localhost") {
      pin = net::IP::v4(127, 0, 0, 1);
    } else {
      auto addrs = net::lookup_host(limited, "", parts->host);
      if (!addrs) return base::fail(what + ": " + addrs.error().text);
      if (addrs->empty()) return base::fail(what + ": lookup " + parts->host + ": no such host");
      // Only the first address is used; there is no second try with the others.
      pin = addrs->front();
    }
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "Kestrane"}};
    req.pin = pin;
    req.skip_redirect_body = false;
    req.keep_max = max_body;
    req.read_max = static_cast<int64_t>(max_body);
    auto answer = net::http_exchange(limited, req);
    if (!answer) {
      // Asks ctx, not limited, so only the caller's own stop or deadline is reported as such. When
      // just the fetch limit runs out, the exchange's error is given.
      if (ctx.done()) return base::fail(ctx.err().wrap(what));
      return base::fail(what + ": " + answer.error().text);
    }
    // Reading past the limit ends the read on purpose (the rest is not wanted): no fault.
    if (answer->body_fault) return base::fail(what + ": " + answer->body_fault->text);
    // Any HTTP status is a success at this level; fetch_list decides which ones count.
    return Fetched{answer->status, std::move(answer->body)};
  };
}

base::Result<Provider> Refresh(const base::Context& ctx, const Fetcher& fetch,
                               std::string_view name, std::string_view dir, std::string_view read,
                               const ListURLs& urls) {
  // Tested before dir, so an unknown name fails as invalid even when no directory is set.
  if (name != "cloudflare")
    return base::fail(base::ErrKind::invalid, "no published list is known for " +
                                                  base::quote(name) + " — drop a file in " +
                                                  std::string(dir) + " instead");
  if (dir.empty()) return base::fail("no directory to write to: set networks_dir");
  Provider p;
  p.Name = "cloudflare";
  p.Label = "Cloudflare";
  p.Source = urls.v4 + " + " + urls.v6;
  p.Read = std::string(read);
  // A failed fetch of either list ends the refresh before anything is written, so the old file is
  // not replaced by half the prefixes.
  for (const auto* url : {&urls.v4, &urls.v6}) {
    auto lines = fetch_list(ctx, fetch, *url);
    if (!lines) return base::fail(lines.error());
    for (auto& l : *lines) p.Prefixes.push_back(std::move(l));
  }
  // Counts both lists together: four lines fail, five pass. This catches an empty or nearly empty
  // answer that came with status 200.
  if (p.Prefixes.size() < 5)
    return base::fail(urls.v4 + " answered " + std::to_string(p.Prefixes.size()) +
                      " prefixes: too few to believe");
  // Load fails on a single bad prefix, so one unreadable line, such as HTML served with status
  // 200, must stop the file from being written.
  for (const auto& x : p.Prefixes)
    if (!ParsePrefix(x))
      return base::fail(base::quote(x) + " is not a prefix: refusing the whole list");

  std::string text =
      "# Written by `kestrane` from the list Cloudflare publishes.\n"
      "# Replaced wholesale on every refresh; edit by hand at your own risk.\n" +
      encode(p);
  std::filesystem::path d(dir);
  if (auto m = make_dirs(d); !m) return base::fail(m.error());
  std::string path = (d / "cloudflare.yaml").string();
  if (auto w = write_atomically(path, text); !w) return base::fail(w.error());
  p.File = path;
  return p;
}

}  // namespace kestrane::cdn
