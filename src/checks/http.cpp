/*
 * Fetches a page once for each address of its host and judges the answer by status, content, speed
 * and certificate. HTTP parses the URL, resolves the host under one deadline and runs httpOne for
 * each address in turn. httpOne builds the headers, follows redirects while keeping each host on
 * one pinned address, and then fills the Result from the last answer. statusOK comes first,
 * contentProblem only for an accepted status, and the certificate only for a result that is not
 * down. No state outlives a call except the compiled title pattern.
 */
#include "checks/http.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "checks/key.hpp"
#include "checks/ssrf.hpp"
#include "platform/net/idna.hpp"
#include "platform/url/url.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace net = platform::net;

namespace {

constexpr const char* kAccept = "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8";
// 16 MiB: the most read of one body. How much of it is kept for the text checks is a separate
// figure, maxBody, set on the request.
constexpr int64_t kReadLimit = 16 << 20;

// JSON text of a value that may hold a peer's text; bytes that are not UTF-8 become U+FFFD
// rather than an exception.
template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// A URL as people see it: valid text, with any password hidden.
std::string shown_url(std::string_view url) { return valid_utf8(net::redacted_url(url)); }

// Whether text starts with a URI scheme and its colon ("mailto:", "ftp:").
bool has_scheme(std::string_view s) {
  // The characters before the first colon must be letters, digits, '+', '-' or '.', starting with
  // a letter. "mailto:x" passes, while "/a:b" fails on its first character and ":x" on its empty
  // scheme.
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s.substr(0, colon)) {
    auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Gives the first match's value, or "" both for a missing header and for an empty one. Only the
// wanted name is canonicalised here, so the list must already hold canonical names.
std::string header_of(const std::vector<net::Header>& hs, std::string_view name) {
  std::string want = net::canonical_header(name);
  for (const auto& [k, v] : hs) {
    if (k == want) return v;
  }
  return "";
}

// Tells a header that is present but empty from one that is missing, which header_of cannot do.
bool has_header(const std::vector<net::Header>& hs, std::string_view name) {
  std::string want = net::canonical_header(name);
  for (const auto& [k, v] : hs) {
    if (k == want) return true;
  }
  return false;
}

// Accepts printable ASCII without spaces or the delimiters listed below. Both header names and the
// method go through it, since either could otherwise break the request line or a header line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// CR or LF would end the header line early and let the value start a new one. Other control bytes
// and non-ASCII bytes pass.
bool clean_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// The request headers of a chain, in the order sent; a "host" entry becomes the Host header.
struct RequestHeaders {
  std::vector<net::Header> list;
  std::string error;  // why the request cannot be built, "" when it can
};

// Starts from the check's own two headers and lets each entry replace the one of the same
// canonical name. When two entries differ only in case, the later in map order wins. Once error is
// set, the list is incomplete and must not be sent.
RequestHeaders build_headers(const Options& o, const std::map<std::string, std::string>& extra) {
  RequestHeaders rh;
  rh.list = {{"User-Agent", userAgent(o)}, {"Accept", kAccept}};
  for (const auto& [name, value] : extra) {
    // Refuse what would split the request: a header is one line of its own.
    if (!is_token(name)) {
      rh.error = "invalid header field name " + base::quote(name);
      return rh;
    }
    if (!clean_value(value)) {
      rh.error = "invalid header field value for " + base::quote(name);
      return rh;
    }
    std::string canon = base::to_lower(name) == "host" ? "Host" : net::canonical_header(name);
    // Erasing before appending keeps each name unique in the list. An operator's "accept" thus
    // replaces the default Accept and moves to the end.
    std::erase_if(rh.list, [&](const net::Header& h) { return h.first == canon; });
    rh.list.emplace_back(canon, value);
  }
  return rh;
}

// What the operator adds to a request (its headers, credentials or not, and its body) is meant
// for the host it named: none of it is handed to another host, nor sent in clear after a secure
// request. The check's own headers go on, with the operator's values for them.
void keep_own_headers(std::vector<net::Header>& hs) {
  // A Host entry is dropped as well, so an override meant for the first host does not name the
  // next one.
  std::erase_if(
      hs, [](const net::Header& h) { return h.first != "User-Agent" && h.first != "Accept"; });
}

// Rounds to whole milliseconds first, so 1234.6 ms is shown as 1235 ms rather than with a tail of
// finer digits.
std::string slow_text(base::Duration total) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(total);
  return base::duration_text(ms);
}

// Holds references except for the time, so everything passed in must outlive the httpOne call that
// uses it.
struct Chain {
  const base::Context& ctx;
  const Options& o;
  const HTTPParams& p;
  const platform::url::URL& url;
  const Address& addr;
  base::Time now;
};

// Adds a request to the chain, dropping the oldest of the last ones kept once the chain is
// longer than a result keeps.
void keep_hop(HTTPOutcome& out, Hop h) {
  // HopCount also counts the requests dropped from Hops, so the number of redirects must come from
  // it and not from the list's size. The first kFirstHops entries are never dropped.
  ++out.HopCount;
  if (out.Hops.size() == kFirstHops + kLastHops) {
    out.Hops.erase(out.Hops.begin() + static_cast<std::ptrdiff_t>(kFirstHops));
  }
  out.Hops.push_back(std::move(h));
}

// Runs one whole chain, starting at the given address, and always returns an outcome. A failure
// before or between answers leaves through fail, while a final answer goes on to be judged below
// the loop.
HTTPOutcome httpOne(const Chain& c) {
  HTTPOutcome out;
  Result& r = out.Result;
  r = start_result(c.addr, c.now);
  auto start = std::chrono::steady_clock::now();
  // Ends the chain as down and returns a copy of out. It writes the hops even when there is only
  // one, so the request that failed can be seen, and replaces whatever Extra held.
  auto fail = [&](std::string cls, std::string msg, std::vector<std::string> codes) {
    r.Status = "down";
    r.ErrorClass = std::move(cls);
    r.Error = std::move(msg);
    r.Problems = tagged(codes);
    r.Total = std::chrono::steady_clock::now() - start;
    if (!out.Hops.empty()) {
      ojson hops = ojson::array();
      for (const Hop& h : out.Hops) hops.push_back(to_json(h));
      ExtraWriter e;
      e.set("hops", dump(hops));
      r.Extra = e.text();
    }
    return out;
  };

  std::string method = c.p.Method.empty() ? "GET" : c.p.Method;
  // Upper-cased before the token test, so "get" is sent as GET. The error quotes the method as the
  // operator wrote it.
  for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!is_token(method)) return fail("protocol", "invalid method " + base::quote(c.p.Method), {});
  RequestHeaders rh = build_headers(c.o, c.p.Headers);
  if (!rh.error.empty()) return fail("protocol", rh.error, {});

  // Host to address for the whole chain. The first host is tied to the address being checked, so a
  // redirect back to it tests that same address and not another one of the host.
  std::map<std::string, IP> pins{{c.url.host, c.addr.Addr}};
  std::string current = c.p.URL;
  platform::url::URL cur = c.url;
  int followed = 0;
  bool elsewhere = false;  // the chain has left the operator's host (or its https)
  // Parameters written before the bound (or by hand in a file) still follow no further.
  const int may_follow = std::clamp(c.p.Follow, 0, kMaxFollow);
  net::HttpAnswer answer;
  for (;;) {
    auto hop_start = std::chrono::steady_clock::now();
    // Turns a transport failure into the final result. TLS and certificate faults share the class
    // "tls", and a refusal by the guard becomes "ssrf" with its own text. The hop is recorded with
    // status 0 before fail runs, because fail copies Hops into Extra.
    auto failed_hop = [&](const Failure& f) {
      Classified cl = classify(f);
      std::string cls = cl.cls;
      std::string msg = cl.message;
      if (f.kind == FaultKind::tls || f.kind == FaultKind::cert) cls = "tls";
      if (f.kind == FaultKind::refused) {
        cls = "ssrf";
        msg = f.text;
      }
      std::string code = certFault(f) ? "cert-bad" : problemForNetErr(f);
      if (code.empty() && cls == "timeout") code = "timeout";
      keep_hop(out, Hop{shown_url(current), 0, std::chrono::steady_clock::now() - hop_start, ""});
      return fail(cls, msg, {code});
    };
    // A host met before reuses its pin without a new lookup, so its address cannot change within
    // the chain. A new host is pinned to the first address found in the family of the address
    // under check.
    auto pin = pins.find(cur.host);
    if (pin == pins.end()) {
      // A redirect to another host: resolved the same way, so the guard applies to it.
      auto got = resolve(c.ctx, c.o, cur.host, c.addr.Family);
      if (!got) return failed_hop(got.error());
      pin = pins.emplace(cur.host, got->front().Addr).first;
    }
    net::HttpRequest req;
    req.method = method;
    req.url = current;
    req.headers = rh.list;
    // elsewhere is never reset, so the body stays out even if the chain later returns to the first
    // host. The method is the same for each hop.
    if (!elsewhere) req.body = c.p.Body;
    req.pin = pin->second;
    req.insecure = c.p.Insecure;
    // A redirect's body may be skipped only while another redirect would still be followed. At the
    // limit the redirect is itself the final answer, and the content checks need its body.
    req.skip_redirect_body = followed < may_follow;
    // Two limits: keep_max bounds the text handed to the content checks, read_max bounds how far
    // the body is read and counted for the size checks.
    req.keep_max = static_cast<size_t>(maxBody(c.o));
    req.read_max = kReadLimit;
    req.connect_limit = timeout(c.o);
    req.dialer = c.o.Dialer;
    auto got = net::http_exchange(c.ctx, req);
    if (!got) return failed_hop(got.error());
    answer = std::move(*got);
    std::string location = header_of(answer.headers, "Location");
    // A 3xx answer without a Location, such as 304, has nowhere to go and is treated as a final
    // answer.
    if (answer.status >= 300 && answer.status <= 399 && !location.empty()) {
      // With may_follow at 2, the first two redirects are followed (followed is 0, then 1) and a
      // third is judged by its status.
      bool follow = followed < may_follow;
      auto target = platform::url::resolve(current, location);
      // A redirect that is not followed is the final answer, judged by its status; a target
      // the URL reader cannot place (mailto:) is still shown as the peer wrote it.
      if (!target && !follow && has_scheme(location)) target = location;
      if (!target) {
        return fail("protocol", "bad Location: " + valid_utf8(target.error().message()), {});
      }
      platform::url::URL parts;
      // parts is filled only when the redirect is followed; the break below keeps the later code
      // from reading it empty.
      if (follow) {
        auto got_parts = platform::url::parse(*target);
        if (!got_parts) {
          return fail("protocol", "bad Location: " + valid_utf8(got_parts.error().message()), {});
        }
        parts = *got_parts;
        // Only the web's own schemes are followed; anything else is not a page to fetch.
        if (parts.scheme != "http" && parts.scheme != "https") {
          return fail("protocol",
                      "bad Location: scheme " + base::quote(valid_utf8(parts.scheme)) +
                          " is not http or https",
                      {});
        }
        if (parts.host.empty()) return fail("protocol", "bad Location: missing host", {});
      }
      // The hop names its target even when that target is not fetched, so the result still shows
      // where the peer pointed.
      keep_hop(out, Hop{shown_url(current), answer.status, answer.took, shown_url(*target)});
      if (!follow) break;
      // Compares with the previous request, not the first one. The scheme test is needed for
      // explicit ports: going from https to http on port 8443 changes neither host nor port.
      if (parts.host != cur.host || parts.port_number() != cur.port_number() ||
          (cur.scheme == "https" && parts.scheme == "http")) {
        keep_own_headers(rh.list);
        elsewhere = true;
      }
      current = *target;
      cur = parts;
      ++followed;
      continue;
    }
    keep_hop(out, Hop{shown_url(current), answer.status, answer.took, ""});
    break;
  }

  // Total spans the whole chain, lookups of further hosts included, whereas the phase times,
  // status and size below belong to the last answer alone.
  r.Total = std::chrono::steady_clock::now() - start;
  r.Connect = answer.connect;
  r.TLS = answer.tls;
  r.Wait = answer.wait;
  r.TTFB = answer.ttfb;
  r.Download = answer.download;
  r.HTTPStatus = answer.status;
  r.Size = answer.read;
  r.FinalURL = shown_url(current);
  // One less than the requests made: a chain of three requests has two redirects. A redirect that
  // was not followed adds none.
  r.Redirects = std::max(0, out.HopCount - 1);
  ExtraWriter extra;
  if (answer.tls_version != 0) {
    r.TLSVersion = tlsVersion(answer.tls_version);
    r.Cipher = answer.cipher;
    if (!answer.chain.empty()) {
      // The certificate names the ASCII form of an international host.
      auto name = net::ascii_host(c.url.host);
      out.Cert = certInfo(answer.chain, name ? *name : c.url.host, c.now);
    }
  }
  r.CDN = detectCDN(answer.headers);
  extra.set("server", dump(json(valid_utf8(header_of(answer.headers, "Server")))));
  extra.set("proto", dump(json(answer.proto)));
  extra.set("content_type", dump(json(valid_utf8(header_of(answer.headers, "Content-Type")))));
  // A single request is already described by FinalURL and the status, so hops are written here
  // only for a real chain.
  if (out.Hops.size() > 1) {
    ojson hops = ojson::array();
    for (const Hop& h : out.Hops) hops.push_back(to_json(h));
    extra.set("hops", dump(hops));
  }
  if (out.Cert) extra.set("cert", dump(to_json(out.Cert->Life())));
  out.Headers = answer.headers;
  out.Body = answer.body;

  // A body that broke off makes the result down whatever the status code, and the content is not
  // judged on a partial text. Extra has to be written here because this path returns early.
  if (answer.body_fault) {
    const Failure& f = *answer.body_fault;
    bool t = timedOut(f);
    r.Status = "down";
    r.ErrorClass = t ? "timeout" : "connect";
    r.Error = "body: " + valid_utf8(f.text);
    if (t) r.Problems.push_back("timeout");
    r.Extra = extra.text();
    return out;
  }
  // Order decides which message is shown: a content problem hides slowness, and slowness is
  // weighed only for an answer that is otherwise good. A Slow of 0 turns that test off, and a
  // total exactly at the limit is still ok.
  if (statusOK(c.p, answer.status)) {
    std::string problem = contentProblem(c.p, answer.body, answer.read);
    if (!problem.empty()) {
      r.Status = "down";
      r.ErrorClass = "content";
      r.Error = problem;
    } else if (c.o.Slow.count() > 0 && r.Total > c.o.Slow) {
      r.Status = "degraded";
      r.Error = "slow: " + slow_text(r.Total);
    } else {
      r.Status = "ok";
    }
  } else {
    r.Status = "down";
    r.ErrorClass = "http";
    r.Error = "HTTP " + std::to_string(answer.status);
    // Other refused statuses, such as 400 or an unfollowed 302, keep the class "http" but get no
    // problem code.
    int s = answer.status;
    if (s == 401 || s == 403) r.Problems.push_back("forbidden");
    if (s == 404) r.Problems.push_back("not-found");
    if (s >= 500) r.Problems.push_back("server-error");
  }
  // The certificate can lower ok to degraded but never touches a down result, whose message
  // matters more. A warning replaces the "slow" message if there was one, while a notice leaves
  // the status alone and goes to Extra. With Insecure set the certificate is still reported but
  // not judged.
  if (out.Cert && !c.p.Insecure && r.Status != "down") {
    CertSays says = certSays(c.o, out.Cert->DaysLeft, out.Cert->IssuedFor());
    if (!says.warning.empty()) {
      r.Status = "degraded";
      r.Error = says.warning;
    } else if (!says.notice.empty()) {
      extra.set("notices", dump(json::array({says.notice})));
    }
    if (!says.code.empty()) r.Problems.push_back(says.code);
  }
  // Taken last, since the certificate step may still have added notices.
  r.Extra = extra.text();
  return out;
}

}  // namespace

// Settings that change what is tested belong here, or two different checks could share a key.
// Renaming a field alters the key of records that set it.
std::string HTTPParams::Key() const {
  return "http:" + KeyWriter()
                       .str("url", URL, false)
                       .str("method", Method)
                       .map("headers", Headers)
                       .str("body", Body)
                       .str("status", Status)
                       .num("follow", Follow)
                       .str("keyword", Keyword)
                       .str("forbidden", Forbidden)
                       .str("json_path", JSONPath)
                       .str("json_value", JSONValue)
                       .num("min_size", MinSize)
                       .num("max_size", MaxSize)
                       .flag("insecure", Insecure)
                       .num("family", Family)
                       .flag("paired", Paired)
                       .done();
}

// took is the bare tick count of the duration, with no unit in the text. to is left out for a hop
// that led nowhere.
ojson to_json(const Hop& h) {
  ojson j;
  j["url"] = h.URL;
  j["status"] = h.Status;
  j["took"] = h.Took.count();
  if (!h.To.empty()) j["to"] = h.To;
  return j;
}

// Returns one outcome per resolved address, or a single one without an address when the URL is
// unusable or the lookup fails.
std::vector<HTTPOutcome> HTTP(const base::Context& parent, Options o, HTTPParams p,
                              base::Time now) {
  auto unusable = [&] {
    HTTPOutcome out;
    out.Result.TS = now;
    out.Result.Status = "down";
    out.Result.ErrorClass = "protocol";
    out.Result.Error = "not an http(s) URL";
    return std::vector<HTTPOutcome>{out};
  };
  auto url = platform::url::parse(p.URL);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return unusable();
  }
  // One deadline covers the lookup and all the addresses, which run one after another, so a slow
  // first address leaves less time for the rest.
  base::Context ctx = parent.with_timeout(timeout(o));
  auto addrs = resolve(ctx, o, url->host, p.Family);
  if (!addrs) {
    HTTPOutcome out;
    Classified c = classify(addrs.error());
    out.Result.TS = now;
    out.Result.Status = "down";
    out.Result.ErrorClass = addrs.error().kind == FaultKind::refused ? "ssrf" : c.cls;
    out.Result.Error = valid_utf8(c.message);
    out.Result.Problems = tagged({problemForNetErr(addrs.error())});
    return {out};
  }
  std::vector<HTTPOutcome> outs;
  for (const Address& a : *addrs) {
    outs.push_back(httpOne(Chain{ctx, o, p, *url, a, now}));
    // Failure texts can quote what the peer sent; keep the message valid and short.
    outs.back().Result.Error = base::cut_text(valid_utf8(outs.back().Result.Error));
  }
  return outs;
}

// Finds the first title element in any letter case, across line breaks. The tag name must be
// followed by a blank, a slash or ">", so "<titlebar>" does not match. A title that is never
// closed gives "". Entities such as "&amp;" stay as written.
std::string Title(std::string_view body) {
  static const RE2 title(R"((?is)<title(?:[\s/][^>]*)?>(.*?)</title)");
  re2::StringPiece inner;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), title, &inner)) return "";
  std::string out;
  bool blank = false;
  for (char ch : inner) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      blank = true;
      continue;
    }
    // A run of blanks is written as one space, and only once a further character follows. Leading
    // and trailing blanks thus vanish: "  A \n B " becomes "A B".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

// Matches the status against a comma-separated list of classes, ranges and codes, where one match
// is enough. With "2xx,301,400-403", 204 and 402 pass and 302 does not.
bool statusOK(const HTTPParams& p, int status) {
  std::string_view expr = base::trim(p.Status);
  if (expr.empty()) {
    // Without an expression, a redirect counts as success only if the check follows none. When it
    // does follow, a 3xx at the end means the chain never reached a page.
    return p.Follow >= 1 ? status >= 200 && status <= 299 : status >= 200 && status <= 399;
  }
  std::string code = std::to_string(status);
  for (const std::string& raw : base::split(expr, ",")) {
    std::string item = base::lower(raw);
    if (item.size() == 3 && item.ends_with("xx")) {
      if (code.front() == item.front()) return true;
      continue;
    }
    // An end that is not a number counts as 0, so "-299" accepts everything up to 299 and "400-"
    // accepts nothing.
    if (auto dash = item.find('-'); dash != std::string::npos) {
      int64_t lo = 0, hi = 0;
      if (!base::parse_int(item.substr(0, dash), &lo)) lo = 0;
      if (!base::parse_int(item.substr(dash + 1), &hi)) hi = 0;
      if (status >= lo && status <= hi) return true;
      continue;
    }
    int64_t n = 0;
    if (base::parse_int(item, &n) && n == status) return true;
  }
  return false;
}

// Walks the dotted path one part at a time: a key in an object, a zero-based index in an array.
// "items.0.name" reads the name of the first item. A key that contains a dot cannot be reached. A
// null that is found is returned as a value, distinct from the nullopt of a missing path.
std::optional<json> jsonPath(const json& value, std::string_view path) {
  const json* cur = &value;
  for (const std::string& part : base::split(path, ".")) {
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    } else if (cur->is_array()) {
      int64_t i = 0;
      if (!base::parse_int(part, &i) || i < 0 || static_cast<size_t>(i) >= cur->size()) {
        return std::nullopt;
      }
      cur = &(*cur)[static_cast<size_t>(i)];
    } else {
      // Parts remain, but a string, number, boolean or null has nothing inside to step into.
      return std::nullopt;
    }
  }
  return *cur;
}

namespace {

// Writes the shortest digits that read back as the same double, in plain form for exponents from
// -4 to 5 and in scientific form outside. 100000 stays "100000", 1000000 becomes "1e+06" and
// 0.00001 becomes "1e-05". An operator's expected value has to be written the same way.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // The scientific form is made first because its exponent decides between the two; atoi reads the
  // sign and leading zero of "+06".
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

}  // namespace

// Gives the text that JSONValue is compared with. Strings come without quotes, and integers and
// floats share one form, so 1 and 1.0 both read "1". The object {"b":[1,2],"a":null} gives
// "map[a:<nil> b:[1 2]]". It calls itself for each level, so nesting must be bounded beforehand,
// as contentProblem does.
std::string value_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return number_text(v.get<double>());
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {  // nlohmann keeps keys sorted
        if (!first) out += " ";
        first = false;
        out += k + ":" + value_text(item);
      }
      return out + "]";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += " ";
        out += value_text(v[i]);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

// Returns the first problem found, or "" when the body passes. The size limits use the bytes read,
// while the text and JSON tests see only the kept part, so a keyword beyond that part counts as
// not found. A limit of 0 or less is off. Text is matched byte for byte, case included.
std::string contentProblem(const HTTPParams& p, std::string_view kept, int64_t size) {
  if (p.MinSize > 0 && size < p.MinSize) {
    return "body " + std::to_string(size) + " bytes, under " + std::to_string(p.MinSize);
  }
  if (p.MaxSize > 0 && size > p.MaxSize) {
    return "body " + std::to_string(size) + " bytes, over " + std::to_string(p.MaxSize);
  }
  if (!p.Keyword.empty() && kept.find(p.Keyword) == std::string_view::npos) {
    return "keyword " + base::quote(p.Keyword) + " not found";
  }
  if (!p.Forbidden.empty() && kept.find(p.Forbidden) != std::string_view::npos) {
    return "forbidden " + base::quote(p.Forbidden) + " found";
  }
  if (!p.JSONPath.empty()) {
    // Nothing a health endpoint answers needs deeper nesting; deeper is refused unparsed.
    if (base::json_depth(kept) > base::kMaxJSONDepth) return "not JSON: nested too deeply";
    json doc;
    try {
      doc = json::parse(kept);
    } catch (const json::exception& e) {
      // The parser quotes the token it failed on, which may be most of the body.
      return "not JSON: " + base::cut_text(valid_utf8(e.what()));
    }
    auto v = jsonPath(doc, p.JSONPath);
    if (!v) return "JSON path " + p.JSONPath + " not found";
    std::string text = value_text(*v);
    // The comparison uses the raw text; only the message is made valid. An empty JSONValue matches
    // just an empty string, not any value.
    if (text != p.JSONValue) {
      return "JSON " + p.JSONPath + " = " + base::quote(valid_utf8(text)) + ", expected " +
             base::quote(p.JSONValue);
    }
  }
  return "";
}

// Tests run from top to bottom and the first match wins, so an answer that bears the marks of two
// networks is named after the earlier one.
std::string detectCDN(const std::vector<net::Header>& hs) {
  std::string server = base::to_lower(header_of(hs, "Server"));
  auto contains = [](const std::string& s, std::string_view what) {
    return s.find(what) != std::string::npos;
  };
  if (has_header(hs, "CF-Ray") || server == "cloudflare") return "cloudflare";
  if (has_header(hs, "X-Amz-Cf-Id") || contains(server, "cloudfront")) return "cloudfront";
  // Varnish also runs outside Fastly, so a Via that names it counts only together with an
  // X-Served-By holding "cache-".
  if (has_header(hs, "X-Fastly-Request-ID") ||
      (contains(base::to_lower(header_of(hs, "Via")), "varnish") &&
       contains(base::to_lower(header_of(hs, "X-Served-By")), "cache-"))) {
    return "fastly";
  }
  if (has_header(hs, "X-Akamai-Transformed") || contains(server, "akamai")) return "akamai";
  if (contains(server, "bunnycdn")) return "bunny";
  if (has_header(hs, "X-Sucuri-ID") || contains(server, "sucuri")) return "sucuri";
  return "";
}

// The protocol numbers of TLS 1.0 to 1.3 are consecutive from 769, so 771 gives 771 - 769 = 2 and
// "1.2". A number outside that range is shown in decimal as it is.
std::string tlsVersion(int number) {
  if (number >= 769 && number <= 772) return "1." + std::to_string(number - 769);
  return std::to_string(number);
}

}  // namespace kestrane::checks
