// The checks' shared toolkit: run options, resolved addresses, name resolution through the
// address guard, and the rules that turn a failure into an error class, a message for people
// and a problem code.
//
// Checks are plain functions without state; everything here is either a plain value or a
// function that only reads its arguments and tables built once at start, so any number of
// checks may use it at once. The functions inside Options belong to the engine and are safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::checks {

using platform::net::Fault;
using platform::net::FaultKind;
using platform::net::IP;

// Address-family selector: 0 both, 4 IPv4 only, 6 IPv6 only.
using Family = int;

// One resolved address.
struct Address {
  IP Addr;                   // unmapped (IPv4-mapped IPv6 held as IPv4)
  int Family = 0;            // 4 or 6
  base::Duration Resolve{};  // how long the resolution took
};

// The settings of one run, filled by the engine for every run.
struct Options {
  std::vector<std::string> Resolvers;  // "host:port" DNS servers in order; empty = system stub
  base::Duration ResolverPatience{};   // per resolver; <= 0 means 2 s
  base::Duration WalkTimeout{};        // the DNS check's authoritative walk
  base::Duration Timeout{};            // the run's limit; <= 0 means 20 s
  base::Duration Slow{};               // slower successful answers are "degraded"; 0 = no test
  std::string UserAgent;               // empty means "Kestrane"
  std::function<std::string(const std::string&)> EdgeOf;  // address text → edge network
  int64_t MaxBody = 0;                                    // HTTP body bytes kept; <= 0 means 65,536
  std::function<bool(const IP&)> Allow;  // addresses that may be probed although reserved
  std::vector<IP> Own;                   // the service machine's interface addresses
  std::string SPFInclude;
  int CertWarnDays = 0;
  int CertNoticeDays = 0;
  int CertAlertDays = 0;
  std::function<std::string(const std::string&)> OwnNS;  // name-server name → label
  platform::net::Dialer Dialer;                          // empty = the platform's dialer
};

// The run's limit (Timeout, or 20 s when not positive).
base::Duration timeout(const Options& o);
// The user agent of outbound requests (UserAgent, or "Kestrane").
std::string userAgent(const Options& o);
// The HTTP evidence limit (MaxBody, or 65,536 when not positive).
int64_t maxBody(const Options& o);

// A failure as the checks handle it: a platform fault (the guard's refusal is of kind
// refused with the refusal's text).
using Failure = Fault;
template <class T>
using Outcome = std::expected<T, Failure>;

// At most one address per family (IPv4 first), each passed through the address guard; a
// refusal ends the whole resolution.
Outcome<std::vector<Address>> resolve(const base::Context& ctx, const Options& o,
                                      std::string_view host, Family family);
// resolve with family 0, giving the bare addresses.
Outcome<std::vector<IP>> resolve_ips(const base::Context& ctx, const Options& o,
                                     std::string_view host);
// The addresses of a name through the resolvers in turn, with per-resolver patience.
Outcome<std::vector<IP>> lookup(const base::Context& ctx, const std::vector<std::string>& resolvers,
                                base::Duration patience, std::string_view host);
// The addresses of a name through one server ("" = the system's stub), IPv4 first.
Outcome<std::vector<IP>> lookupVia(const base::Context& ctx, std::string_view server,
                                   std::string_view host);

// The pair (error class, message) of a failure.
struct Classified {
  std::string cls;
  std::string message;
};
Classified classify(const Failure& f);
// A failure text reworded for people.
std::string tidy(std::string_view text);
// "nxdomain", "timeout" or "".
std::string problemForNetErr(const Failure& f);
// Whether the failure is a certificate verification failure.
bool certFault(const Failure& f);
// Whether the failure is a time-out (the run's deadline included).
bool timedOut(const Failure& f);
// A short text for how long an agent has been silent ("45s", "5m0s", "a while").
std::string silentFor(base::Duration age);
// The outcome of a verdict made of lines: any alert line makes it "down" with the alert lines
// then the warning lines joined by "; ", else any warning line "degraded" with those, else
// "ok" without a message. The class is left as it is.
void judge_lines(Result& r, const std::vector<std::string>& alerts,
                 const std::vector<std::string>& warnings);
// The codes without empty ones, in order.
std::vector<std::string> tagged(const std::vector<std::string>& codes);

// The result for one address before its check judges it.
Result start_result(const Address& a, base::Time now);

// The result of a run that failed inside the check itself rather than at its peer: status
// "unknown" (the peer is not at fault, so never "down"), message "internal error: <what>",
// with TS = now. Writes an error record naming the check's kind and the failure on log.
Result internal_error(std::string_view kind, base::Time now, std::string_view what,
                     base::Logger& log = base::default_logger());

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// A Result, or a check's richer outcome (a record with a `Result` member), holding r.
template <class T>
T wrap_result(Result r) {
  if constexpr (std::is_same_v<T, Result>) {
    return r;
  } else {
    T out{};
    out.Result = std::move(r);
    return out;
  }
}

template <class Out>
Out failed_run(std::string_view kind, base::Time now, std::string_view what, base::Logger& log) {
  if constexpr (IsVector<Out>::value) {
    Out out;
    out.push_back(wrap_result<typename Out::value_type>(internal_error(kind, now, what, log)));
    return out;
  } else {
    return wrap_result<Out>(internal_error(kind, now, what, log));
  }
}
}  // namespace detail

// The one boundary every check runs through: calls run() (a check bound to its context,
// options, parameters and now) and hands back what it returns. Anything the check throws
// instead (a library fault, a peer's bytes a parser did not expect) is caught here and
// becomes one internal_error result of the check's own shape: a list of one for checks that
// return a list, a single record otherwise. Results and richer outcomes (HTTPOutcome) both
// work, so the engine can call every kind the same way (the record of a failure goes to log):
//
//   auto outs = checks::run_guarded("http", now, [&] { return checks::HTTP(ctx, o, p, now); });
template <class Run>
auto run_guarded(std::string_view kind, base::Time now, Run&& run,
                base::Logger& log = base::default_logger()) -> std::invoke_result_t<Run&> {
  using Out = std::invoke_result_t<Run&>;
  try {
    return run();
  } catch (const std::exception& e) {
    return detail::failed_run<Out>(kind, now, e.what(), log);
  } catch (...) {
    return detail::failed_run<Out>(kind, now, "unknown exception", log);
  }
}

}  // namespace kestrane::checks
