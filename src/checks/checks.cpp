/*
 * Resolves hosts to addresses a check may probe, and turns failures into the classes, codes and
 * wording that results carry. resolve is the main path: it takes a literal address or the name's
 * ASCII form, asks the resolvers through lookup, and passes what it keeps through Validate.
 * Failures travel as values, and classify, problemForNetErr and timedOut each read the kind and
 * flags in their own way. Nothing is kept between calls but one compiled pattern.
 */
#include "checks/checks.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "checks/key.hpp"
#include "checks/ssrf.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/net/idna.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;

base::Duration timeout(const Options& o) { return o.Timeout.count() > 0 ? o.Timeout : 20s; }

std::string userAgent(const Options& o) { return o.UserAgent.empty() ? "Kestrane" : o.UserAgent; }

int64_t maxBody(const Options& o) { return o.MaxBody > 0 ? o.MaxBody : 65536; }

Outcome<std::vector<IP>> lookupVia(const base::Context& ctx, std::string_view server,
                                   std::string_view host) {
  return platform::net::lookup_host(ctx, server, host);
}

Outcome<std::vector<IP>> lookup(const base::Context& ctx, const std::vector<std::string>& resolvers,
                                base::Duration patience, std::string_view host) {
  if (resolvers.empty()) return lookupVia(ctx, "", host);
  if (patience.count() <= 0) patience = 2s;
  std::optional<Failure> last;
  for (size_t i = 0; i < resolvers.size(); ++i) {
    size_t left = resolvers.size() - i;
    base::Context try_ctx = ctx;
    // The last resolver gets all the time that is left; earlier ones get the smaller of patience
    // and an equal share. With three resolvers, 3 s left and 2 s patience, the first gets 1 s; if
    // it uses that up, the second gets 2 s / 2 = 1 s.
    if (left > 1) {
      base::Duration limit = patience;
      if (ctx.deadline()) {
        limit = std::min<base::Duration>(patience, ctx.remaining() / static_cast<int64_t>(left));
      }
      try_ctx = ctx.with_timeout(limit);
    }
    auto got = lookupVia(try_ctx, resolvers[i], host);
    if (got) return got;
    last = got.error();
    // A definite "no such name" is an answer, so the other resolvers are not asked. Other failures
    // move on to the next one while ctx still has time.
    if (ctx.done() || (got.error().kind == FaultKind::name && got.error().not_found)) break;
  }
  // last is set by now: the list is not empty, and each round either returns or stores its
  // failure.
  return std::unexpected(*last);
}

Outcome<std::vector<Address>> resolve(const base::Context& ctx, const Options& o,
                                      std::string_view host, Family family) {
  auto start = std::chrono::steady_clock::now();
  std::vector<IP> found;
  if (auto literal = IP::parse(host)) {
    found.push_back(literal->unmap());
  } else {
    // An international name is looked up by its ASCII form; one that is not a valid
    // international name fails here as a name fault.
    auto ascii = platform::net::ascii_host(host);
    if (!ascii) return std::unexpected(ascii.error());
    auto got = lookup(ctx, o.Resolvers, o.ResolverPatience, *ascii);
    if (!got) return std::unexpected(got.error());
    found = std::move(*got);
  }
  // Taken before the addresses are validated, and shared by all of them, since one lookup found
  // them all.
  base::Duration took = std::chrono::steady_clock::now() - start;
  std::vector<Address> out;
  bool have4 = false, have6 = false;
  for (const IP& raw : found) {
    IP ip = raw.unmap();
    int fam = ip.family == 6 ? 6 : 4;
    if (family != 0 && fam != family) continue;
    // Keeps the first address of each family. The rest are never returned, so they do not go
    // through Validate.
    if ((fam == 4 && have4) || (fam == 6 && have6)) continue;
    if (auto refusal = Validate(ip, o)) return std::unexpected(refusal->failure());
    (fam == 4 ? have4 : have6) = true;
    out.push_back(Address{ip, fam, took});
  }
  // IPv4 first whatever order the answer had.
  std::stable_sort(out.begin(), out.end(),
                   [](const Address& a, const Address& b) { return a.Family < b.Family; });
  if (out.empty()) {
    Failure f;
    f.kind = FaultKind::name;
    f.not_found = true;
    f.text = "lookup " + std::string(host) + ": " +
             (family != 0 ? "no IPv" + std::to_string(family) + " address" : "no address");
    return std::unexpected(f);
  }
  return out;
}

Outcome<std::vector<IP>> resolve_ips(const base::Context& ctx, const Options& o,
                                     std::string_view host) {
  auto got = resolve(ctx, o, host, 0);
  if (!got) return std::unexpected(got.error());
  std::vector<IP> out;
  for (const auto& a : *got) out.push_back(a.Addr);
  return out;
}

std::string tidy(std::string_view text) {
  // Compiled once, on first use; matching on a const RE2 may run in several threads at once.
  static const RE2 cert_date(
      R"(x509: certificate has expired or is not yet valid: current time \S+ is (after|before) (\d{4}-\d{2}-\d{2})\S*)");
  std::string s = base::replace_all(text, "context deadline exceeded", "no answer in time");
  s = base::replace_all(s, "context canceled", "the check was stopped");
  std::string out;
  std::string_view rest(s);
  re2::StringPiece groups[3];
  while (!rest.empty()) {
    re2::StringPiece input(rest.data(), rest.size());
    if (!cert_date.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) break;
    // The groups point into the text of rest, so subtracting pointers gives the match's offset. A
    // text ending in "is after 2025-12-31T00:00:00Z" becomes "certificate expired on 2025-12-31",
    // and the loop goes on behind it for further matches.
    size_t at = static_cast<size_t>(groups[0].data() - rest.data());
    out.append(rest.substr(0, at));
    out += groups[1] == "after" ? "certificate expired on " : "certificate not valid before ";
    out.append(groups[2].data(), groups[2].size());
    rest.remove_prefix(at + groups[0].size());
  }
  out.append(rest);
  return out;
}

Classified classify(const Failure& f) {
  // A name lookup that ran out of time is itself a time-out, not only a name failure.
  if (f.kind == FaultKind::timeout || (f.kind == FaultKind::name && f.timed_out)) {
    return {"timeout", tidy(f.text)};
  }
  if (f.kind == FaultKind::name) return {"dns", tidy(f.text)};
  // Every other kind lands here, certificate failures and the guard's refusals included.
  // inner_timeout is not looked at, so a failure can be "connect" here while timedOut says true.
  return {"connect", tidy(f.text)};
}

std::string problemForNetErr(const Failure& f) {
  if (f.kind == FaultKind::name) {
    // not_found is tested before timed_out, so a failure with both flags is "nxdomain"; a name
    // failure with neither has no code.
    if (f.not_found) return "nxdomain";
    if (f.timed_out) return "timeout";
    return "";
  }
  if (f.kind == FaultKind::timeout || f.inner_timeout) return "timeout";
  return "";
}

bool certFault(const Failure& f) { return f.kind == FaultKind::cert; }

bool timedOut(const Failure& f) { return f.kind == FaultKind::timeout || f.inner_timeout; }

std::string silentFor(base::Duration age) {
  if (age.count() <= 0) return "a while";
  auto round_to = [](base::Duration d, base::Duration unit) {
    // Rounds half up to the unit: 44.5 s becomes 45 s, and from one minute on whole minutes are
    // used, so 4 min 40 s becomes 5 min.
    return ((d + unit / 2) / unit) * unit;
  };
  return base::duration_text(age < 60s ? round_to(age, 1s) : round_to(age, 60s));
}

void judge_lines(Result& r, const std::vector<std::string>& alerts,
                 const std::vector<std::string>& warnings) {
  if (!alerts.empty()) {
    std::vector<std::string> all = alerts;
    all.insert(all.end(), warnings.begin(), warnings.end());
    r.Status = "down";
    r.Error = base::join(all, "; ");
  } else if (!warnings.empty()) {
    r.Status = "degraded";
    r.Error = base::join(warnings, "; ");
  } else {
    // Error is not cleared here, so r should arrive without one.
    r.Status = "ok";
  }
}

std::vector<std::string> tagged(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& c : codes) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

Result start_result(const Address& a, base::Time now) {
  Result r;
  r.TS = now;
  r.Family = a.Family;
  r.Pair = "single";
  r.Address = a.Addr.text();
  r.DNS = a.Resolve;
  return r;
}

Result internal_error(std::string_view kind, base::Time now, std::string_view what,
                      base::Logger& log) {
  // An exception's text may hold arbitrary bytes from a peer, so it is made valid UTF-8 before it
  // reaches the log and the result.
  std::string text = valid_utf8(what);
  log.error("check failed internally", {{"kind", kind}, {"error", std::string_view(text)}});
  // Address and Family keep their defaults, as the run may have failed before anything was
  // resolved.
  Result r;
  r.TS = now;
  r.Pair = "single";
  r.Status = "unknown";
  r.Error = "internal error: " + text;
  return r;
}

}  // namespace kestrane::checks
