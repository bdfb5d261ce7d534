/*
 * Parses route patterns into segments, picks the most specific route for a request and calls its
 * handler. Registration refuses a pattern of the same shape as an earlier one and files the
 * route's index under its first literal or in the list of wildcard-first routes. Serving redirects
 * an unclean path, decodes the segments, walks those two lists and keeps the best match; without
 * one it answers 405, a redirect to the subtree or 404. Routes are read without a lock, so
 * registration must be over before serving starts.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace kestrane::platform::http {

namespace {

// The numbers rank how specific a segment is: compare_paths() subtracts them, so reordering them
// changes which route wins.
enum class Seg { rest = 0, wild = 1, literal = 2 };

struct Segment {
  Seg kind = Seg::literal;
  std::string text;  // the literal, or the wildcard's name ("" for a trailing "/")
};

struct Route {
  std::string pattern;
  std::string method;  // "" = any
  std::vector<Segment> segs;
  Handler handler;
};

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool valid_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

base::Result<Route> parse_pattern(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    return base::fail(base::ErrKind::invalid,
                      "pattern " + base::quote(pattern) + ": " + std::string(why));
  };
  Route r;
  r.pattern = std::string(pattern);
  std::string_view p = base::trim(pattern);
  // The first space or tab ends the method. Without a method, a space in the path is taken for
  // that separator: "/a b" reads "/a" as the method and fails.
  if (size_t sp = p.find_first_of(" \t"); sp != std::string_view::npos) {
    r.method = std::string(p.substr(0, sp));
    p = base::trim(p.substr(sp));
    if (!valid_method(r.method)) return bad("bad method");
  }
  if (p.empty() || p.front() != '/') return bad("the path must begin with \"/\"");
  std::vector<std::string> parts = base::split(p.substr(1), "/");
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& s = parts[i];
    bool last = i + 1 == parts.size();
    // An empty part is legal only at the end: "/a/" splits into "a" and "", and the "" becomes an
    // unnamed rest segment that takes the whole subtree.
    if (s.empty()) {
      if (!last) return bad("empty segment");
      r.segs.push_back({Seg::rest, ""});
      break;
    }
    if (s.front() != '{') {
      if (s.find('{') != std::string::npos || s.find('}') != std::string::npos)
        return bad("a wildcard must be a whole segment");
      // Literals are stored decoded because path_segments() decodes the request's segments too.
      // The brace test above sees the raw text, so an escaped brace can be part of a literal.
      auto lit = unescape_path(s);
      if (!lit) return bad("bad escape");
      r.segs.push_back({Seg::literal, *lit});
      continue;
    }
    if (s.back() != '}') return bad("a wildcard must be a whole segment");
    // A lone "{" has already failed the test for "}", so s has at least two characters and the
    // subtraction cannot wrap.
    std::string_view name = std::string_view(s).substr(1, s.size() - 2);
    if (name == "$") {
      if (!last) return bad("{$} must come last");
      // Ends right after the slash: the request's last segment is empty.
      r.segs.push_back({Seg::literal, ""});
      continue;
    }
    Seg kind = Seg::wild;
    if (base::ends_with(name, "...")) {
      if (!last) return bad("a {name...} wildcard must come last");
      name.remove_suffix(3);
      kind = Seg::rest;
    }
    // "{}" and "{...}" both arrive here with an empty name and fail.
    if (!valid_name(name)) return bad("bad wildcard name");
    if (!names.emplace(name).second) return bad("wildcard name used twice");
    r.segs.push_back({kind, std::string(name)});
  }
  return r;
}

// The path's segments, decoded; "/a/b/" gives a, b and "".
std::optional<std::vector<std::string>> path_segments(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  // Splitting comes before decoding, so "a%2Fb" stays one segment holding "a/b" instead of
  // becoming two.
  for (auto& s : base::split(raw.substr(1), "/")) {
    auto d = unescape_path(s);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// Whether the route's path matches; captures wildcard values when values is given.
bool match_path(const Route& r, const std::vector<std::string>& segs,
                std::vector<std::pair<std::string, std::string>>* values) {
  size_t i = 0;
  for (; i < r.segs.size(); ++i) {
    const Segment& s = r.segs[i];
    if (s.kind == Seg::rest) {
      // A rest segment needs a segment to start at, even an empty one: "/files/{p...}" refuses
      // "/files" but takes "/files/" with p = "".
      if (i >= segs.size()) return false;
      if (values && !s.text.empty()) {
        // The segments are already decoded, so the joined value no longer shows which slashes were
        // encoded.
        std::string rest;
        for (size_t k = i; k < segs.size(); ++k) {
          if (k > i) rest.push_back('/');
          rest += segs[k];
        }
        values->emplace_back(s.text, std::move(rest));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Seg::literal) {
      if (segs[i] != s.text) return false;
    } else {
      if (segs[i].empty()) return false;
      if (values) values->emplace_back(s.text, segs[i]);
    }
  }
  // Segments left over mean the request goes deeper than the pattern, which only a rest segment
  // allows.
  return i == segs.size();
}

// Whether a one-segment wildcard of the route would take a value holding an encoded "/": the
// value would name more than one segment, and a handler reading a name from it would act on a
// part of it ("acme.test%2F..%2Fbravo.test" read as the domain acme.test). A rest wildcard
// holds a path and takes it.
bool splits_a_name(const Route& r, const std::vector<std::string>& segs) {
  for (size_t i = 0; i < r.segs.size() && i < segs.size(); ++i) {
    if (r.segs[i].kind == Seg::wild && segs[i].find('/') != std::string::npos) return true;
  }
  return false;
}

bool method_allows(const Route& r, std::string_view m) {
  return r.method.empty() || r.method == m || (m == "HEAD" && r.method == "GET");
}

// Negative when a is more specific than b, positive when b is, 0 when they tie.
int compare_paths(const Route& a, const Route& b) {
  size_t n = std::max(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    // A pattern that ended before this point matched nothing further, which is the most
    // specific shape of all.
    int ra = i < a.segs.size() ? static_cast<int>(a.segs[i].kind) : 3;
    int rb = i < b.segs.size() ? static_cast<int>(b.segs[i].kind) : 3;
    // The first difference decides: for "/a/b" against "/a/{x}" the second segments give 1 - 2 =
    // -1, so the literal wins whatever follows.
    if (ra != rb) return rb - ra;
  }
  return 0;
}

// Whether a beats b for a request of method m.
bool better(const Route& a, const Route& b, std::string_view m) {
  int c = compare_paths(a, b);
  if (c != 0) return c < 0;
  // For HEAD, a "HEAD" route ranks 2, a "GET" route 1 and one without a method 0, so GET answers
  // HEAD only when no equal path names HEAD itself.
  auto rank = [&](const Route& r) { return r.method.empty() ? 0 : (r.method == m ? 2 : 1); };
  return rank(a) > rank(b);
}

// Wildcard names are left out, as they do not change what matches: "/a/{x}" conflicts with
// "/a/{y}", and "/a/" with "/a/{p...}". "GET /a" and "/a" may coexist, since better() can order
// them.
bool same_shape(const Route& a, const Route& b) {
  if (a.method != b.method || a.segs.size() != b.segs.size()) return false;
  for (size_t i = 0; i < a.segs.size(); ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return false;
    if (a.segs[i].kind == Seg::literal && a.segs[i].text != b.segs[i].text) return false;
  }
  return true;
}

}  // namespace

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string_view seg = p.substr(pos, slash == std::string_view::npos ? p.npos : slash - pos);
    // Going one past the end stops the loop after the last segment. "/a/../b//c/." keeps b and c,
    // and its final "/." counts as a trailing slash, giving "/b/c/".
    pos = slash == std::string_view::npos ? p.size() + 1 : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string r;
  for (auto s : out) {
    r.push_back('/');
    r.append(s);
  }
  if (r.empty()) return "/";
  bool trailing = p.back() == '/' || base::ends_with(p, "/.") || base::ends_with(p, "/..");
  if (trailing) r.push_back('/');
  return r;
}

struct Router::Impl {
  std::vector<Route> routes;
  // The routes (their places in routes, ascending) by the literal their path begins with, and
  // those that begin with a wildcard: a request is matched against its first segment's list
  // and the wildcard list only, not against every route.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_first;
  std::vector<std::size_t> wild_first;
  Handler not_found;
  Handler not_allowed;
  base::Result<void> first_error;
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

base::Result<void> Router::handle(std::string_view pattern, Handler h) {
  auto r = parse_pattern(pattern);
  if (r && !h)
    r = base::fail(base::ErrKind::invalid, "pattern " + base::quote(pattern) + ": no handler");
  if (r) {
    for (const Route& old : impl_->routes) {
      if (same_shape(old, *r)) {
        r = base::fail(base::ErrKind::invalid, "pattern " + base::quote(pattern) +
                                                   " conflicts with " + base::quote(old.pattern));
        break;
      }
    }
  }
  if (!r) {
    // first_error tests true until a failure is stored, so later failures do not replace the
    // first.
    if (impl_->first_error) impl_->first_error = base::fail(r.error());
    return base::fail(r.error());
  }
  r->handler = std::move(h);
  const Segment& first = r->segs.front();  // a path has one segment at least
  (first.kind == Seg::literal ? impl_->by_first[first.text] : impl_->wild_first)
      .push_back(impl_->routes.size());
  // This must follow the indexing above, which uses the size before the push as the route's place
  // and reads `first` out of r before it is moved away.
  impl_->routes.push_back(std::move(*r));
  return base::ok();
}

base::Result<void> Router::mount(std::string_view prefix, Handler h) {
  // The trailing slash is what makes handle() build a rest segment, so that the prefix covers
  // everything below it.
  if (prefix.empty() || prefix.back() != '/' || prefix.find('{') != std::string_view::npos) {
    auto e = base::Error(base::ErrKind::invalid,
                         "mount " + base::quote(prefix) + ": a prefix ends with \"/\"");
    if (impl_->first_error) impl_->first_error = base::fail(e);
    return base::fail(e);
  }
  return handle(prefix, std::move(h));
}

void Router::set_not_found(Handler h) { impl_->not_found = std::move(h); }
void Router::set_method_not_allowed(Handler h) { impl_->not_allowed = std::move(h); }

base::Result<void> Router::check() const { return impl_->first_error; }

Handler Router::handler() const {
  // The handler holds the shared routes rather than this Router, so it keeps working after the
  // Router is destroyed.
  return [impl = impl_](Request& r, ResponseWriter& w) {
    Router self;
    self.impl_ = impl;
    self.serve(r, w);
  };
}

void Router::serve(Request& r, ResponseWriter& w) const {
  const Impl& im = *impl_;
  std::string_view raw = r.raw_path();
  if (r.method() != "CONNECT") {
    std::string clean = clean_path(raw);
    // The raw path is compared and sent back, so escapes in it reach the Location header
    // unchanged.
    if (clean != raw) {
      std::string loc = clean;
      if (!r.raw_query().empty()) loc += "?" + std::string(r.raw_query());
      redirect(w, r.method(), loc, 301);
      return;
    }
  }
  auto segs = path_segments(raw);
  if (!segs) {
    error(w, "400 Bad Request: malformed path", 400);
    return;
  }
  const Route* best = nullptr;
  std::set<std::string> allow;
  static const std::vector<std::size_t> kNone;
  const auto literal = segs->empty() ? im.by_first.end() : im.by_first.find(segs->front());
  const std::vector<std::size_t>& named = literal == im.by_first.end() ? kNone : literal->second;
  // Both lists in registration order, as one.
  for (std::size_t a = 0, b = 0; a < named.size() || b < im.wild_first.size();) {
    // Merges the two ascending lists: with named {0, 3} and wildcard {1, 2} the routes are tried
    // as 0, 1, 2, 3.
    const bool take_named =
        b == im.wild_first.size() || (a < named.size() && named[a] < im.wild_first[b]);
    const Route& route = im.routes[take_named ? named[a++] : im.wild_first[b++]];
    if (!match_path(route, *segs, nullptr)) continue;
    if (!method_allows(route, r.method())) {
      // The method is never empty here, since a route without one allows every method. The set
      // drops duplicates and sorts the Allow list.
      allow.insert(route.method);
      if (route.method == "GET") allow.insert("HEAD");
      continue;
    }
    // Only a strictly better route replaces the current one, so a full tie stays with the earlier
    // registration.
    if (!best || better(route, *best, r.method())) best = &route;
  }
  if (best) {
    if (splits_a_name(*best, *segs)) {
      error(w, "400 Bad Request: an encoded \"/\" inside a name of the path", 400);
      return;
    }
    std::vector<std::pair<std::string, std::string>> values;
    // The search captured nothing; matching the winner again collects values from that route
    // alone.
    match_path(*best, *segs, &values);
    for (auto& [k, v] : values) r.set_path_value(k, std::move(v));
    r.set_pattern(best->pattern);
    best->handler(r, w);
    return;
  }
  if (!allow.empty()) {
    std::string list;
    for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
    w.headers().set("Allow", list);
    if (im.not_allowed) {
      im.not_allowed(r, w);
    } else {
      error(w, "Method Not Allowed", 405);
    }
    return;
  }
  if (!raw.empty() && raw.back() != '/') {
    // "/a" when only "/a/" exists: send the client to the subtree.
    segs->push_back("");
    for (const Route& route : im.routes) {
      if (route.segs.empty() || route.segs.back().kind != Seg::rest) continue;
      if (!method_allows(route, r.method()) || !match_path(route, *segs, nullptr)) continue;
      // The rest segment must start exactly at the empty segment just added: "/a" becomes a and
      // "", which fits "/a/" and "/a/{p...}". "/a/{$}" ends in a literal, so it causes no
      // redirect.
      if (route.segs.size() != segs->size()) continue;
      std::string loc = std::string(raw) + "/";
      if (!r.raw_query().empty()) loc += "?" + std::string(r.raw_query());
      redirect(w, r.method(), loc, 301);
      return;
    }
  }
  if (im.not_found) {
    im.not_found(r, w);
  } else {
    error(w, "404 page not found", 404);
  }
}

}  // namespace kestrane::platform::http
