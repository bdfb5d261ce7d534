// The DNS check's network side: the entry, the resolver queries, the exchange with its TCP
// retry, and the authoritative walk with its per-name-server fan-out.
//
// Each run owns one I/O loop and drives it on the calling thread: every task of the run (the
// two sides, one per asked type, one per delegated name server, the nested name-server
// resolutions) is a coroutine on that loop, and every exchange is bounded by a timer on it.
// So a run holds no thread besides its caller, needs no locks, and when the loop runs dry
// nothing of the run is left.
#include "checks/dns.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// stdbool first: without it ldns defines true, false and bool as macros.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <random>
#include <set>

#include "base/text.hpp"
#include "checks/dns_internal.hpp"
#include "checks/ssrf.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/net/idna.hpp"

namespace kestrane::checks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::awaitable;
using SteadyClock = std::chrono::steady_clock;

namespace {

// With as_tuple an awaited operation returns its error code as a value instead of throwing.
// Timeouts, refused connections and cancelled waits are therefore ordinary results that each step
// tests.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// Named lists: braced lists of literals inside coroutines trip g++ 12.
const std::vector<std::string> kAddrTypes = {"A", "AAAA"};
const std::vector<std::string> kWWWTypes = {"A", "AAAA", "CNAME"};
// Referral levels one walk may pass, the roots being level 0. It also ends a walk that servers
// keep referring in circles.
constexpr int kMaxLevels = 12;
// Aliases followed when the authoritative answer holds only a CNAME; a loop of two names pointing
// at each other stops here.
constexpr int kMaxHops = 8;
// Distinct mail hosts whose addresses are looked up in one run.
constexpr size_t kMaxMailHosts = 3;
// The deepest level at which nsAddresses still starts walks. The main walk has depth 0 and each
// nested one adds 1, so walks run at depths 0 to 3, and the one at depth 3 gets no further help
// with a glueless referral.
constexpr int kMaxNSDepth = 2;
// Names of one referral resolved at once; a referral can list thousands of names.
constexpr size_t kMaxNestedNames = 16;
// Name servers of one referral the walk follows, as resolvers do: a referral can list
// thousands, and each one followed costs exchanges and memory.
constexpr size_t kMaxReferralNS = 13;
// Walks for name-server addresses in one run, all levels together: each nested walk can meet
// another glueless referral, and without a budget the fan-out grows with every level.
constexpr int kMaxNestedWalks = 32;

// The IANA root hints, A to M.
const std::vector<std::string>& root_hints() {
  static const std::vector<std::string> roots = {
      "198.41.0.4",   "170.247.170.2", "192.33.4.12",   "199.7.91.13",   "192.203.230.10",
      "192.5.5.241",  "192.112.36.4",  "198.97.190.53", "192.36.148.17", "192.58.128.30",
      "193.0.14.129", "199.7.83.42",   "202.12.27.33"};
  return roots;
}

// Frees the packet with all its sections. Records and lists taken from a packet are borrowed, so a
// Pkt must be held for as long as they are read.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::shared_ptr<ldns_pkt>;

// The empty name becomes ".", the root.
std::string fqdn(std::string_view s) {
  std::string out(s);
  if (!out.ends_with('.')) out += '.';
  return out;
}

std::string rdf_text(const ldns_rdf* rdf) {
  if (!rdf) return "";
  // The library allocates this text and the caller frees it. A failed conversion gives null, which
  // ends as an empty string, the same as a missing field.
  char* raw = ldns_rdf2str(rdf);
  std::string out = raw ? raw : "";
  free(raw);
  return out;
}

// A record's presentation text: the library's own annotations (";{id = …}" after a key, the
// bubble-babble after a DS) are comments, not data, and would never match a value written by
// hand; trailing blanks and the line end go too.
std::string rr_text(const ldns_rr* rr) {
  char* raw = ldns_rr2str_fmt(ldns_output_format_nocomments, rr);
  std::string text = raw ? raw : "";
  free(raw);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Tells the types whose data is names, addresses and numbers, where letter case carries no
// meaning. All other types keep their case: lowering would change a TXT text or the base64 of a
// key.
bool lowered_type(ldns_rr_type t) {
  switch (t) {
    case LDNS_RR_TYPE_A:
    case LDNS_RR_TYPE_AAAA:
    case LDNS_RR_TYPE_NS:
    case LDNS_RR_TYPE_CNAME:
    case LDNS_RR_TYPE_MX:
    case LDNS_RR_TYPE_SOA:
    case LDNS_RR_TYPE_PTR:
    case LDNS_RR_TYPE_SRV:
      return true;
    default:
      return false;
  }
}

// The data texts of the list's records of one type (owned by owner when given), sorted.
std::vector<std::string> rdataOf(const ldns_rr_list* list, ldns_rr_type type,
                                 const std::string& owner) {
  std::vector<std::string> out;
  std::string want = base::lower(strip_dot(owner));
  // A section may be a null list, which counts as empty.
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    if (ldns_rr_get_type(rr) != type) continue;
    if (!owner.empty() && base::lower(strip_dot(rdf_text(ldns_rr_owner(rr)))) != want) continue;
    std::string text = rr_text(rr);
    // Cuts the record's text down to its data by skipping four tabs: owner, TTL, class and type.
    // From "example.com.\t300\tIN\tMX\t10 mail.example.com." it leaves "10 mail.example.com.". A
    // text with fewer tabs is kept whole.
    size_t at = 0;
    for (int tabs = 0; tabs < 4 && at != std::string::npos; ++tabs) {
      at = text.find('\t', at);
      if (at != std::string::npos) ++at;
    }
    std::string value = at == std::string::npos ? text : text.substr(at);
    out.push_back(lowered_type(type) ? base::lower(value) : value);
  }
  // Servers may rotate their records, so sorting lets two answers with the same set compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the run's loop, cancellation and queues ----

// A cancellable group of exchanges: cancelling it ends the exchanges of it and of its
// children at once. Lives on the run's loop only.
struct Scope {
  // A child created under a cancelled parent starts out cancelled, so work begun late in a stopped
  // run ends before it sends anything. The parent keeps a bare pointer to the child and must
  // outlive it.
  explicit Scope(Scope* p = nullptr) : parent(p) {
    if (parent) {
      parent->children.insert(this);
      cancelled = parent->cancelled;
    }
  }
  ~Scope() {
    if (parent) parent->children.erase(this);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  void cancel() {
    if (cancelled) return;
    // The flag is set before any timer is cancelled, because a task between two awaits has no
    // pending wait to wake and finds out only by reading the flag. Cancelling a timer queues its
    // handler rather than running it, so the sets do not change under these loops.
    cancelled = true;
    for (auto* t : timers) t->cancel();
    for (auto* c : children) c->cancel();
  }
  Scope* parent;
  bool cancelled = false;
  // Borrowed pointers; TimerIn adds and removes them around each exchange.
  std::set<asio::steady_timer*> timers;
  std::set<Scope*> children;
};

struct Run {
  // The hint promises that a single thread runs the loop. Posting from another thread is still
  // allowed, and the stop callback in DNS relies on it.
  asio::io_context io{1};
  const Options* opts = nullptr;
  // The end of the whole run. Every exchange cuts its own limit to this moment, so nested walks
  // cannot stretch the run.
  SteadyClock::time_point deadline;
  base::Duration walk_timeout = 2s;
  // The port for servers found by the walk, replaced together with the roots when test roots are
  // present. Resolvers carry their own port.
  uint16_t port = 53;
  std::vector<std::string> roots;
  std::set<std::string> dead;  // server address texts that failed once this run
  int nested_left = kMaxNestedWalks;
  // Source of the 16-bit query ids by which answers are matched.
  std::mt19937 rng{std::random_device{}()};
  Scope top;
};

// The address guard's refusal of a server the walk learnt from a referral ("192.0.2.1" or
// "[2001:db8::1]"), none when the walk may send to it. A referral is outside input: it must
// not steer queries at private networks or at the service's own machine.
std::optional<std::string> refusal(const Run& run, std::string_view server) {
  if (server.starts_with('[') && server.ends_with(']'))
    server = server.substr(1, server.size() - 2);
  auto a = IP::parse(server);
  if (!a) return "address " + std::string(server) + " refused: invalid";
  if (auto refused = Validate(*a, *run.opts)) return refused->text();
  return std::nullopt;
}

// Drops the servers the guard refuses; the first refusal's text goes to why.
void keep_allowed(const Run& run, std::vector<std::string>& servers, std::string& why) {
  // The reason is stored only while why is empty, so a caller can filter its IPv4 and IPv6 lists
  // one after the other and still keep the first refusal.
  std::erase_if(servers, [&](const std::string& s) {
    auto r = refusal(run, s);
    if (r && why.empty()) why = *r;
    return r.has_value();
  });
}

// A queue of results from tasks of the same loop; pop waits for the next one.
template <class T>
class Queue {
 public:
  explicit Queue(asio::io_context& io) : wake_(io) {}
  // Cancelling the timer wakes a waiting pop. If nobody is waiting the cancel has no effect, and
  // the next pop finds the item without waiting.
  void push(T v) {
    items_.push_back(std::move(v));
    wake_.cancel();
  }
  awaitable<T> pop() {
    // The timer never expires by itself, so only a push ends the wait. Setting the expiry also
    // cancels a wait already pending on this timer, so a queue may have only one reader at a time.
    while (items_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(tok);
    }
    T v = std::move(items_.front());
    items_.pop_front();
    co_return v;
  }

 private:
  asio::steady_timer wake_;
  std::deque<T> items_;
};

// Starts a task on the run's loop; its value (or def on an exception) goes to the queue.
template <class T>
void spawn(Run& run, awaitable<T> task, Queue<std::pair<size_t, T>>& q, size_t slot, T def = {}) {
  // Each task pushes exactly one item, on success or exception, so the starter has to pop as many
  // items as it spawned. The handler refers to the queue, which must therefore live until the last
  // pop. The slot tells which task an item belongs to, as tasks finish in no fixed order.
  asio::co_spawn(run.io, std::move(task),
                 [&q, slot, def = std::move(def)](std::exception_ptr e, T v) mutable {
                   q.push({slot, e ? std::move(def) : std::move(v)});
                 });
}

// ---- the exchange ----

struct Exch {
  // Either the packet or the failure is set, not both. Any response code counts as a packet; a
  // failure means that no usable answer came.
  Pkt pkt;
  std::optional<Failure> fail;
};

Failure make_failure(FaultKind kind, std::string text) { return Failure{kind, std::move(text)}; }

std::string build_query(const std::string& name, ldns_rr_type type, bool rd, bool dnssec_ok,
                        uint16_t id) {
  // Returns the query in wire form, or an empty string when the name or packet cannot be built;
  // ask turns the empty string into a failure.
  ldns_rdf* dname = ldns_dname_new_frm_str(name.c_str());
  if (!dname) return "";
  ldns_pkt* q = ldns_pkt_query_new(dname, type, LDNS_RR_CLASS_IN, rd ? LDNS_RD : 0);
  if (!q) return "";
  std::unique_ptr<ldns_pkt, PktFree> owned(q);
  ldns_pkt_set_id(q, id);
  // Announces room for 4096 bytes, so that many answers above the classic 512 bytes still fit into
  // one datagram and need no TCP retry.
  ldns_pkt_set_edns_udp_size(q, 4096);
  // The DO flag asks the server to include DNSSEC records such as signatures.
  ldns_pkt_set_edns_do(q, dnssec_ok);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, q, &size) != LDNS_STATUS_OK || !wire) return "";
  // The wire buffer belongs to the caller; it is copied into the string and then freed.
  std::string out(reinterpret_cast<char*>(wire), size);
  free(wire);
  return out;
}

// Keeps the timer in the scope while an exchange runs.
struct TimerIn {
  TimerIn(Scope& s, asio::steady_timer& t) : scope(s), timer(&t) { scope.timers.insert(timer); }
  ~TimerIn() { scope.timers.erase(timer); }
  TimerIn(const TimerIn&) = delete;
  TimerIn& operator=(const TimerIn&) = delete;
  Scope& scope;
  asio::steady_timer* timer;
};

std::optional<asio::ip::address> parse_addr(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

Exch parse_answer(std::string_view server, const std::string& data, uint16_t id) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(data.data()), data.size()) !=
          LDNS_STATUS_OK ||
      !raw) {
    return {nullptr, make_failure(FaultKind::protocol, std::string(server) + ": malformed answer")};
  }
  // Ownership passes to the shared pointer before the header tests, so a rejected packet is freed
  // as well.
  Pkt pkt(raw, PktFree{});
  // The answer must repeat our id and have its QR bit set; a query that is merely echoed back has
  // the right id but fails on the bit.
  if (ldns_pkt_id(raw) != id || !ldns_pkt_qr(raw)) {
    return {nullptr,
            make_failure(FaultKind::protocol, std::string(server) + ": answer to another query")};
  }
  return {pkt, std::nullopt};
}

// Declared ahead because the two call each other: an exchange with a server given by name needs
// this lookup, and the lookup runs exchanges itself.
awaitable<std::vector<std::string>> lookup_addresses(Run& run, Scope& scope, std::string host);

// One attempt: sends the query to server (host:port) and reads its answer within limit.
awaitable<Exch> exchangeOnce(Run& run, Scope& scope, bool tcp, base::Duration limit,
                             std::string wire, std::string server) {
  std::string host;
  uint16_t port = 53;
  if (!platform::net::split_host_port(server, &host, &port, 53)) {
    co_return Exch{nullptr, make_failure(FaultKind::connect, server + ": bad server address")};
  }
  auto addr = parse_addr(host);
  if (!addr) {
    // A configured resolver given by name is looked up when it is first used.
    auto found = co_await lookup_addresses(run, scope, host);
    if (!found.empty()) {
      std::string first = found.front();
      // The lookup returns IPv6 in brackets, while the address parser wants the bare form.
      if (first.starts_with('[')) first = first.substr(1, first.size() - 2);
      addr = parse_addr(first);
    }
    if (!addr) co_return Exch{nullptr, make_failure(FaultKind::name, server + ": no address")};
  }
  // A DNS header is 12 bytes long and starts with the id. The id is read back from the query, high
  // byte first: 0x12 0x34 gives 0x1234.
  if (wire.size() < 12) {
    co_return Exch{nullptr, make_failure(FaultKind::protocol, server + ": bad query")};
  }
  uint16_t id =
      static_cast<uint16_t>((static_cast<uint8_t>(wire[0]) << 8) | static_cast<uint8_t>(wire[1]));
  auto timed_out = [&] {
    Failure f = make_failure(FaultKind::timeout, server + ": i/o timeout");
    return Exch{nullptr, f};
  };
  // Checked before a socket is opened, since the scope may have been cancelled before this task
  // first ran or while the server's name was looked up.
  if (scope.cancelled) {
    co_return Exch{nullptr, make_failure(FaultKind::canceled, server + ": exchange cancelled")};
  }
  auto now = SteadyClock::now();
  if (now >= run.deadline) co_return timed_out();
  asio::steady_timer timer(run.io);
  // One timer covers connecting, sending and receiving together. With a limit of 5 s and 3 s left
  // in the run, it fires after 3 s.
  timer.expires_at(
      std::min(now + std::chrono::duration_cast<SteadyClock::duration>(limit), run.deadline));
  // Declared after the timer, so it is destroyed first and the scope never holds a pointer to a
  // dead timer.
  TimerIn registered(scope, timer);
  // Cancelling the scope cancels the timer's pending wait; between two steps no wait is
  // pending, so each step also looks at the scope before the next one starts.
  auto ended = [&]() -> Exch {
    if (scope.cancelled && SteadyClock::now() < run.deadline) {
      return Exch{nullptr, make_failure(FaultKind::canceled, server + ": exchange cancelled")};
    }
    return timed_out();
  };
  // Only a refused connection has its own kind; other socket errors keep the system's text and
  // count as other.
  auto io_failure = [&](const boost::system::error_code& ec) {
    FaultKind kind = ec == asio::error::connection_refused ? FaultKind::connect : FaultKind::other;
    return Exch{nullptr, make_failure(kind, server + ": " + ec.message())};
  };

  if (!tcp) {
    asio::ip::udp::socket sock(run.io);
    asio::ip::udp::endpoint ep(*addr, port);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other
    // addresses or ports, and lets a closed port show up as a refused connection instead of a
    // timeout.
    if (!ec) sock.connect(ep, ec);
    if (ec) co_return io_failure(ec);
    // The || operator returns when the first side completes and cancels the other. Since tok never
    // throws, an I/O error also counts as completion. Index 0 is the socket operation, index 1 the
    // timer.
    auto sent = co_await (sock.async_send(asio::buffer(wire), tok) || timer.async_wait(tok));
    if (sent.index() == 1 || scope.cancelled) co_return ended();
    if (auto [e, n] = std::get<0>(sent); e) co_return io_failure(e);
    // Room for the largest datagram, left uninitialised: it is written before it is read.
    constexpr size_t kMaxDatagram = 65535;
    auto buf = std::make_unique_for_overwrite<char[]>(kMaxDatagram);
    // Waits until a datagram with our id arrives. The timer is not set again between rounds, so a
    // stream of stray datagrams cannot prolong the exchange.
    for (;;) {
      auto got = co_await (sock.async_receive(asio::buffer(buf.get(), kMaxDatagram), tok) ||
                           timer.async_wait(tok));
      if (got.index() == 1) co_return ended();
      auto [e, n] = std::get<0>(got);
      if (e) co_return io_failure(e);
      // Too short for a header, hence no answer of ours; it is dropped like a datagram with a
      // foreign id.
      if (n < 12) continue;
      std::string data(buf.get(), n);
      uint16_t got_id = static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) |
                                              static_cast<uint8_t>(data[1]));
      if (got_id != id) continue;  // a stray datagram; keep waiting for ours
      co_return parse_answer(server, data, id);
    }
  }

  asio::ip::tcp::socket sock(run.io);
  asio::ip::tcp::endpoint ep(*addr, port);
  auto conn = co_await (sock.async_connect(ep, tok) || timer.async_wait(tok));
  if (conn.index() == 1 || scope.cancelled) co_return ended();
  if (auto [e] = std::get<0>(conn); e) co_return io_failure(e);
  // Over TCP a message is preceded by its length in two bytes, high byte first: a query of 300
  // bytes starts with 0x01 0x2c. Prefix and query go out in one buffer.
  std::string framed;
  framed += static_cast<char>((wire.size() >> 8) & 0xff);
  framed += static_cast<char>(wire.size() & 0xff);
  framed += wire;
  auto wrote =
      co_await (asio::async_write(sock, asio::buffer(framed), tok) || timer.async_wait(tok));
  if (wrote.index() == 1 || scope.cancelled) co_return ended();
  if (auto [e, n] = std::get<0>(wrote); e) co_return io_failure(e);
  unsigned char len[2];
  auto head = co_await (asio::async_read(sock, asio::buffer(len), tok) || timer.async_wait(tok));
  if (head.index() == 1 || scope.cancelled) co_return ended();
  if (auto [e, n] = std::get<0>(head); e) co_return io_failure(e);
  // Two bytes hold at most 65535, which also bounds the buffer allocated from the server's figure.
  size_t size = (static_cast<size_t>(len[0]) << 8) | len[1];
  std::string data(size, '\0');
  auto body = co_await (asio::async_read(sock, asio::buffer(data), tok) || timer.async_wait(tok));
  // An answer read to its end is used even if the scope was cancelled meanwhile; only a wait that
  // the timer won counts as ended.
  if (body.index() == 1) co_return ended();
  if (auto [e, n] = std::get<0>(body); e) co_return io_failure(e);
  co_return parse_answer(server, data, id);
}

// One exchange over UDP, asked again once over TCP when the answer came truncated.
awaitable<Exch> exchange(Run& run, Scope& scope, base::Duration limit, std::string wire,
                         std::string server) {
  // The TCP retry gets the full limit again, so one exchange can take twice the limit, though not
  // past the run's deadline. If the retry fails, its failure replaces the truncated answer.
  Exch got = co_await exchangeOnce(run, scope, false, limit, wire, server);
  if (got.pkt && ldns_pkt_tc(got.pkt.get())) {
    got = co_await exchangeOnce(run, scope, true, limit, wire, server);
  }
  co_return got;
}

awaitable<Exch> ask(Run& run, Scope& scope, base::Duration limit, std::string server,
                    std::string name, ldns_rr_type type, bool rd, bool dnssec_ok) {
  // A fresh random id for each question; the TCP retry repeats the same bytes and therefore the
  // same id.
  std::string wire =
      build_query(name, type, rd, dnssec_ok, static_cast<uint16_t>(run.rng() & 0xffff));
  if (wire.empty()) {
    co_return Exch{nullptr, make_failure(FaultKind::protocol, "cannot ask for " + name)};
  }
  co_return co_await exchange(run, scope, limit, std::move(wire), std::move(server));
}

// ---- queryVia ----

struct Answer {
  std::string type;
  ldns_rr_type num = LDNS_RR_TYPE_A;
  Exch got;
};

awaitable<Answer> ask_type(Run& run, Scope& scope, std::string server, std::string name,
                           std::string type, ldns_rr_type num, bool iterative) {
  // Recursion is asked of resolvers only; an authoritative server is queried without it. DNSSEC
  // records are requested in both cases.
  Exch got =
      co_await ask(run, scope, 5s, std::move(server), std::move(name), num, !iterative, true);
  co_return Answer{std::move(type), num, std::move(got)};
}

// Asks one server for all types at once, one task per type, and merges the answers into a single
// view. The first failure to arrive sets the view's error; results popped after it are dropped.
awaitable<DNSView> queryVia(Run& run, Scope& parent, std::string server, std::string name,
                            std::vector<std::string> types, bool iterative) {
  auto start = SteadyClock::now();
  DNSView view;
  // A scope of its own lets a failure stop the sibling questions without touching the rest of the
  // run.
  Scope child(&parent);
  Queue<std::pair<size_t, Answer>> answers(run.io);
  size_t started = 0;
  for (const auto& t : types) {
    std::string type = upper(t);
    ldns_rr_type num = ldns_get_rr_type_by_name(type.c_str());
    // A type name the library does not know is skipped and simply has no entry in the view.
    if (num == 0) continue;
    Answer def{type, num, Exch{nullptr, make_failure(FaultKind::other, "internal failure")}};
    spawn(run, ask_type(run, child, server, name, type, num, iterative), answers, started, def);
    ++started;
  }
  bool ad = false, any_ok = false;
  // Every started task is awaited, also after an error, because the tasks use the scope and the
  // queue that live in this frame.
  for (size_t i = 0; i < started; ++i) {
    Answer a = (co_await answers.pop()).second;
    if (!view.Error.empty()) continue;
    if (a.got.fail) {
      view.Error = a.got.fail->text;
      view.Problem = problemForNetErr(*a.got.fail);
      // A server that failed for one type need not be waited for on the others. Their "cancelled"
      // failures arrive after the error is set and are passed over.
      child.cancel();
      continue;
    }
    ldns_pkt* pkt = a.got.pkt.get();
    ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt);
    if (rc == LDNS_RCODE_NXDOMAIN) {
      view.Error = "NXDOMAIN";
      view.Problem = "nxdomain";
      continue;
    }
    // Other response codes give an error text but no problem. A code missing from the library's
    // table is written by number, as in "RCODE12".
    if (rc != LDNS_RCODE_NOERROR) {
      ldns_lookup_table* lt = ldns_lookup_by_id(ldns_rcodes, static_cast<int>(rc));
      view.Error = lt ? lt->name : "RCODE" + std::to_string(static_cast<int>(rc));
      continue;
    }
    any_ok = true;
    ad = ad || ldns_pkt_ad(pkt);
    view.Authoritative = view.Authoritative || ldns_pkt_aa(pkt);
    const ldns_rr_list* answer = ldns_pkt_answer(pkt);
    auto own = rdataOf(answer, a.num, name);
    if (own.empty() && a.num != LDNS_RR_TYPE_CNAME) {
      auto others = rdataOf(answer, a.num, "");
      if (!others.empty()) view.Resolved[a.type] = others;
    }
    if (!own.empty()) view.Records[a.type] = own;
    if (a.num != LDNS_RR_TYPE_CNAME) {
      // Answers for A and AAAA both carry the alias of the asked name, so it is gathered from each
      // and added only once. A CNAME thus shows up even when that type was not asked for.
      for (const auto& c : rdataOf(answer, LDNS_RR_TYPE_CNAME, name)) {
        auto& list = view.Records["CNAME"];
        if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
      }
    }
  }
  // The AD bit is a validating resolver's statement, so the field stays unset for authoritative
  // servers and when no type got a good answer.
  if (any_ok && !iterative) view.DNSSEC = ad;
  view.Took = SteadyClock::now() - start;
  co_return view;
}

// ---- the walk ----

awaitable<std::string> zoneApexOf(Run& run, Scope& scope, std::string server, std::string name) {
  Exch got = co_await ask(run, scope, run.walk_timeout, std::move(server), name, LDNS_RR_TYPE_SOA,
                          false, false);
  if (!got.pkt) co_return "";
  const ldns_rr_list* lists[2] = {ldns_pkt_answer(got.pkt.get()),
                                  ldns_pkt_authority(got.pkt.get())};
  for (const ldns_rr_list* list : lists) {
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(list, i);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA) {
        co_return base::lower(strip_dot(rdf_text(ldns_rr_owner(rr))));
      }
    }
  }
  co_return "";
}

struct WalkEnd {
  enum Kind { failed, nxdomain, answered } kind = failed;
  std::string error, problem;
  std::string server;  // the server that gave the last response, "" when none did
  bool referred = false;
  std::string zone;                                      // last referral's zone as received
  std::vector<std::string> names;                        // its name servers as received
  std::string parent;                                    // the server that gave it
  std::map<std::string, std::vector<std::string>> glue;  // name → addresses
  Pkt response;
};

// Both members hold the same addresses: list in the order of the referral, by_name under lowered
// names without the final dot, the form in which walk keys its glue.
struct NSAddrs {
  std::vector<std::string> list;
  std::map<std::string, std::vector<std::string>> by_name;
};

// Declared ahead because walk, nsAddresses and authoritative_at call each other in a ring; the
// depth and the run's budget of nested walks bring it to an end.
awaitable<NSAddrs> nsAddresses(Run& run, Scope& scope, int depth, std::string zone,
                               std::vector<std::string> names);

awaitable<WalkEnd> walk(Run& run, Scope& scope, int depth, std::string name) {
  WalkEnd end;
  std::vector<std::string> servers = run.roots;
  std::string last_fail, last_problem;
  for (int level = 0;; ++level) {
    if (level >= kMaxLevels) {
      end.error = "delegation too deep";
      co_return end;
    }
    Pkt resp;
    std::string answered_by;
    // The first server that returns a packet decides the level, whatever its response code; the
    // next one is tried only after a failed exchange.
    for (const auto& s : servers) {
      if (run.dead.count(s)) continue;
      Exch got = co_await ask(run, scope, run.walk_timeout, withPort(s, std::to_string(run.port)),
                              name, LDNS_RR_TYPE_NS, false, false);
      if (got.fail) {
        last_fail = got.fail->text;
        last_problem = problemForNetErr(*got.fail);
        // The set belongs to the run, so a silent server costs its timeout to the walks that are
        // already waiting on it, and later ones pass over it.
        run.dead.insert(s);
        continue;
      }
      resp = got.pkt;
      answered_by = s;
      break;
    }
    if (!resp) {
      end.error = "no server answered: " + last_fail;
      end.problem = last_problem;
      co_return end;
    }
    // Updated at every level, so a walk that fails further down still knows which server responded
    // last.
    end.server = answered_by;
    end.response = resp;
    if (ldns_pkt_get_rcode(resp.get()) == LDNS_RCODE_NXDOMAIN) {
      end.kind = WalkEnd::nxdomain;
      co_return end;
    }
    if (ldns_pkt_aa(resp.get())) {
      end.kind = WalkEnd::answered;
      co_return end;
    }
    std::vector<std::string> names;
    std::string zone;
    const ldns_rr_list* auth = ldns_pkt_authority(resp.get());
    for (size_t i = 0; auth && i < ldns_rr_list_rr_count(auth); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(auth, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS || ldns_rr_rd_count(rr) < 1) continue;
      if (names.size() >= kMaxReferralNS) break;
      names.push_back(rdf_text(ldns_rr_rdf(rr, 0)));
      zone = rdf_text(ldns_rr_owner(rr));
    }
    // Neither an authoritative answer nor a referral: there is nowhere further to go.
    if (names.empty()) {
      end.error = "no delegation";
      co_return end;
    }
    std::set<std::string> kept;
    for (const auto& n : names) kept.insert(base::lower(strip_dot(n)));
    std::vector<std::string> v4, v6;
    std::map<std::string, std::vector<std::string>> glue;
    const ldns_rr_list* add = ldns_pkt_additional(resp.get());
    for (size_t i = 0; add && i < ldns_rr_list_rr_count(add); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(add, i);
      auto t = ldns_rr_get_type(rr);
      if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) continue;
      std::string owner = base::lower(strip_dot(rdf_text(ldns_rr_owner(rr))));
      if (!kept.count(owner)) continue;  // glue belongs to the name servers followed
      std::string a = rdf_text(ldns_rr_rdf(rr, 0));
      // Brackets mark an IPv6 text from here on; they separate the address from the port and let
      // later steps tell the two families apart.
      if (t == LDNS_RR_TYPE_AAAA) a = "[" + a + "]";
      (t == LDNS_RR_TYPE_A ? v4 : v6).push_back(a);
      glue[owner].push_back(a);
    }
    // A referral without usable glue leaves the name servers' own addresses to be found, by
    // separate walks one depth further down.
    if (v4.empty() && v6.empty()) {
      NSAddrs found = co_await nsAddresses(run, scope, depth, zone, names);
      for (const auto& a : found.list) (a.starts_with('[') ? v6 : v4).push_back(a);
      glue = std::move(found.by_name);
    }
    std::string refused;
    keep_allowed(run, v4, refused);
    keep_allowed(run, v6, refused);
    if (v4.empty() && v6.empty()) {
      // A refused address is the more precise reason, so it is reported before the general lack of
      // addresses.
      end.error =
          !refused.empty() ? refused : "name servers without addresses: " + base::join(names, ", ");
      co_return end;
    }
    // IPv4 servers are tried first. The cut comes after joining and so takes IPv6 entries before
    // IPv4 ones: 10 and 10 leave all ten IPv4 and three IPv6.
    servers = v4;
    servers.insert(servers.end(), v6.begin(), v6.end());
    if (servers.size() > kMaxReferralNS) servers.resize(kMaxReferralNS);
    // Stored only once the next level has servers to ask, so these fields describe the last
    // referral that was really followed.
    end.referred = true;
    end.zone = zone;
    end.names = names;
    end.parent = answered_by;
    end.glue = std::move(glue);
  }
}

// Walks to a server responsible for the name, then asks that one server for the types. Depth is 0
// for the run's own questions and higher when the name belongs to a name server met in a glueless
// referral.
awaitable<DNSView> authoritative_at(Run& run, Scope& scope, int depth, std::string name,
                                    std::vector<std::string> types) {
  auto start = SteadyClock::now();
  WalkEnd end = co_await walk(run, scope, depth, name);
  auto took = [&] { return SteadyClock::now() - start; };
  DNSView view;
  if (end.kind == WalkEnd::failed) {
    view.Error = end.error;
    view.Problem = end.problem;
    // The source is named only when the failure rests on what a server said, as with "no
    // delegation". The test compares walk's error texts, so both places have to change together.
    if (!end.server.empty() && !end.error.starts_with("no server answered") &&
        end.error != "delegation too deep") {
      view.Source = "authoritative:" + end.server;
    }
    view.Took = took();
    co_return view;
  }
  if (end.kind == WalkEnd::nxdomain) {
    view.Source = "authoritative:" + end.server;
    view.Error = "NXDOMAIN";
    view.Problem = "nxdomain";
    view.Authoritative = true;
    view.Took = took();
    co_return view;
  }
  std::string at = withPort(end.server, std::to_string(run.port));
  view = co_await queryVia(run, scope, at, name, types, true);
  view.Source = "authoritative:" + end.server;
  view.Authoritative = true;
  // Replaces the time of the last query by the time of walk and query together; the apex question
  // below is not included.
  view.Took = took();
  if (end.referred) {
    // The delegation point and its name servers, normalised and sorted. They stay empty when a
    // root answered by itself.
    view.Cut = strip_dot(end.zone);
    for (const auto& n : end.names) view.CutNS.push_back(base::lower(strip_dot(n)));
    std::sort(view.CutNS.begin(), view.CutNS.end());
  }
  if (view.Error.empty()) view.ZoneApex = co_await zoneApexOf(run, scope, at, name);
  co_return view;
}

// Finds addresses for name servers that came without glue, running one walk for each name at the
// same time. Beyond the depth limit it returns nothing, and walk then reports name servers without
// addresses.
awaitable<NSAddrs> nsAddresses(Run& run, Scope& scope, int depth, std::string zone,
                               std::vector<std::string> names) {
  NSAddrs out;
  if (depth > kMaxNSDepth) co_return out;
  std::string z = base::lower(zone);
  std::vector<std::string> asked;
  for (const auto& n : names) {
    std::string ln = base::lower(n);
    // A name inside the delegated zone cannot be resolved this way: to find ns1.example.com one
    // would need the servers of example.com, the very ones being looked for.
    if (ln == z || ln.ends_with("." + z)) continue;
    if (asked.size() >= kMaxNestedNames || run.nested_left <= 0) break;
    // Taken before the walk starts, so walks running side by side cannot spend the same share.
    --run.nested_left;
    asked.push_back(n);
  }
  Queue<std::pair<size_t, DNSView>> q(run.io);
  for (size_t i = 0; i < asked.size(); ++i) {
    DNSView def;
    def.Error = "internal failure";
    spawn(run, authoritative_at(run, scope, depth + 1, fqdn(asked[i]), kAddrTypes), q, i, def);
  }
  // One slot per name keeps the referral's order, whichever walk ends first. A name whose walk
  // failed leaves its slot empty.
  std::vector<std::vector<std::string>> slots(asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    auto [slot, v] = co_await q.pop();
    if (!v.Error.empty()) continue;
    auto it = v.Records.find("A");
    if (it != v.Records.end()) slots[slot] = it->second;
    it = v.Records.find("AAAA");
    if (it != v.Records.end()) {
      for (const auto& a : it->second) slots[slot].push_back("[" + a + "]");
    }
  }
  for (size_t i = 0; i < asked.size(); ++i) {
    if (slots[i].empty()) continue;
    out.list.insert(out.list.end(), slots[i].begin(), slots[i].end());
    out.by_name[base::lower(strip_dot(asked[i]))] = slots[i];
  }
  co_return out;
}

// The addresses of a host through the system's name servers: IPv4 texts, then bracketed IPv6.
awaitable<std::vector<std::string>> lookup_addresses(Run& run, Scope& scope, std::string host) {
  std::vector<std::string> out;
  // The next resolver is tried only if neither question got a packet from this one. A negative
  // answer such as NXDOMAIN counts as answered and ends the search.
  for (const auto& server : systemResolvers()) {
    bool answered = false;
    std::vector<std::string> v6;
    for (int i = 0; i < 2; ++i) {
      ldns_rr_type t = i == 0 ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA;
      Exch got = co_await ask(run, scope, 2s, server, fqdn(host), t, true, false);
      if (!got.pkt) continue;
      answered = true;
      if (ldns_pkt_get_rcode(got.pkt.get()) != LDNS_RCODE_NOERROR) continue;
      // With no owner given, addresses at the end of an alias are taken too.
      for (const auto& a : rdataOf(ldns_pkt_answer(got.pkt.get()), t, "")) {
        if (t == LDNS_RR_TYPE_A) {
          out.push_back(a);
        } else {
          v6.push_back("[" + a + "]");
        }
      }
    }
    out.insert(out.end(), v6.begin(), v6.end());
    if (answered) break;
  }
  co_return out;
}

struct AllNS {
  // Keyed by name server name. Views and delegation stay empty when error is set, as each error
  // returns before any server is asked.
  std::map<std::string, DNSView> views;
  std::optional<Delegation> delegation;
  std::string error, problem;
};

awaitable<std::pair<std::string, DNSView>> ask_ns(Run& run, Scope& scope, std::string ns,
                                                  std::vector<std::string> addrs, std::string name,
                                                  std::vector<std::string> types) {
  // Without glue for this server, its name goes to the system's resolvers. The guard runs
  // afterwards, so it sees addresses from either source.
  if (addrs.empty()) addrs = co_await lookup_addresses(run, scope, ns);
  std::string refused;
  keep_allowed(run, addrs, refused);
  // Puts IPv4 in front and keeps the order within each family. Only the first address is asked.
  std::stable_partition(addrs.begin(), addrs.end(),
                        [](const std::string& a) { return !a.starts_with('['); });
  DNSView view;
  if (addrs.empty()) {
    view.Error = refused.empty() ? "no address" : refused;
  } else {
    std::string at = withPort(addrs.front(), std::to_string(run.port));
    view = co_await queryVia(run, scope, at, name, types, true);
    view.Authoritative = true;
    if (view.Error.empty()) view.ZoneApex = co_await zoneApexOf(run, scope, at, name);
  }
  // Names the server rather than the address, since mergeViews and the report deal with one view
  // per name server.
  view.Source = "authoritative:" + ns;
  co_return std::pair{ns, std::move(view)};
}

// Walks to the name's zone, reads the delegation, and then puts the question to each delegated
// name server at the same time.
awaitable<AllNS> authoritativeAll(Run& run, Scope& scope, std::string name,
                                  std::vector<std::string> types) {
  AllNS out;
  WalkEnd end = co_await walk(run, scope, 0, name);
  if (end.kind == WalkEnd::failed) {
    out.error = end.error;
    out.problem = end.problem;
    co_return out;
  }
  if (end.kind == WalkEnd::nxdomain) {
    out.error = "NXDOMAIN";
    out.problem = "nxdomain";
    co_return out;
  }
  std::vector<std::string> names = end.names;
  std::string zone = end.zone, parent = end.parent;
  // A root answered directly, so there was no referral to take the name servers from. They are
  // read from the answer section, and the answering server takes the parent's place.
  if (!end.referred) {
    names.clear();
    const ldns_rr_list* ans = ldns_pkt_answer(end.response.get());
    for (size_t i = 0; ans && i < ldns_rr_list_rr_count(ans); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(ans, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS || ldns_rr_rd_count(rr) < 1) continue;
      if (names.size() >= kMaxReferralNS) break;
      names.push_back(rdf_text(ldns_rr_rdf(rr, 0)));
      zone = rdf_text(ldns_rr_owner(rr));
    }
    parent = end.server;
    if (names.empty()) {
      out.error = "no delegation";
      co_return out;
    }
  }
  Delegation d;
  d.Zone = strip_dot(zone);
  d.Parent = parent;
  // The set removes duplicates and sorts; its lowered, dotless names are also the keys under which
  // the walk stored the glue.
  std::set<std::string> ns_set;
  for (const auto& n : names) ns_set.insert(base::lower(strip_dot(n)));
  d.NS.assign(ns_set.begin(), ns_set.end());
  // DS records live on the parent's side of a delegation, so the parent is asked and not the
  // zone's own servers. DS is set only when such a record is seen.
  if (!parent.empty() && !zone.empty()) {
    Exch got =
        co_await ask(run, scope, run.walk_timeout, withPort(parent, std::to_string(run.port)), zone,
                     LDNS_RR_TYPE_DS, false, true);
    if (got.pkt) {
      const ldns_rr_list* ans = ldns_pkt_answer(got.pkt.get());
      for (size_t i = 0; ans && i < ldns_rr_list_rr_count(ans); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(ans, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_DS) continue;
        d.DS = true;
        d.DSRecords.push_back(rr_text(rr));
      }
    }
  }
  out.delegation = d;
  Queue<std::pair<size_t, std::pair<std::string, DNSView>>> q(run.io);
  for (size_t i = 0; i < d.NS.size(); ++i) {
    auto it = end.glue.find(d.NS[i]);
    std::vector<std::string> addrs = it == end.glue.end() ? std::vector<std::string>{} : it->second;
    // Even a task that throws leaves a view under its server's name, so the map has an entry for
    // each name in d.NS.
    DNSView def;
    def.Error = "internal failure";
    def.Source = "authoritative:" + d.NS[i];
    spawn(run, ask_ns(run, scope, d.NS[i], addrs, name, types), q, i, std::pair{d.NS[i], def});
  }
  for (size_t i = 0; i < d.NS.size(); ++i) {
    auto [slot, got] = co_await q.pop();
    out.views[got.first] = std::move(got.second);
  }
  co_return out;
}

// ---- the entry ----

struct Sides {
  // The reference members point at objects owned by DNS, which keeps them alive until the loop has
  // run dry.
  const DNSParams& p;
  std::string name;
  std::vector<std::string> types;
  std::vector<std::string> resolvers;
  DNSOutcome& out;
  std::vector<std::string> chain;
};

// Writes its outcome into s.out. The integer exists only so that spawn and its queue have a value
// to carry: 0 when done, -1 after an exception.
awaitable<int> authoritative_side(Run& run, Sides& s) {
  if (!s.p.AllNS) {
    s.out.Authoritative = co_await authoritative_at(run, run.top, 0, s.name, s.types);
    co_return 0;
  }
  AllNS all = co_await authoritativeAll(run, run.top, s.name, s.types);
  s.out.PerNS = all.views;
  s.out.Delegation = all.delegation;
  s.out.Authoritative = mergeViews(all.views, all.error, all.problem);
  co_return 0;
}

// An NXDOMAIN or a response code such as SERVFAIL is an answer, so asking another resolver is not
// called for. Timeouts and connection errors are what make both_sides move on.
bool transport_failure(const DNSView& v) {
  return !v.Error.empty() && v.Problem != "nxdomain" && !dnsRcodeText(v.Error);
}

awaitable<void> both_sides(Run& run, Sides& s) {
  Queue<std::pair<size_t, int>> done(run.io);
  bool waiting = !s.p.NoAuthoritative;
  // Started before the resolver is asked, so the two sides share the waiting time instead of
  // adding it up.
  if (waiting) spawn(run, authoritative_side(run, s), done, 0, -1);

  if (!s.resolvers.empty()) {
    DNSView view = co_await queryVia(run, run.top, s.resolvers[0], s.name, s.types, false);
    view.Source = s.resolvers[0];
    // If every resolver fails to answer, the view of the first one is kept, so the report names
    // the preferred resolver.
    for (size_t i = 1; i < s.resolvers.size() && transport_failure(view); ++i) {
      DNSView next = co_await queryVia(run, run.top, s.resolvers[i], s.name, s.types, false);
      next.Source = s.resolvers[i];
      if (!transport_failure(next)) view = std::move(next);
      if (!transport_failure(view)) break;
    }
    s.out.Resolver = std::move(view);
  }
  if (waiting) {
    // The task uses this frame's queue and s, so it has to finish before the function goes on; the
    // steps below also need its result.
    auto [slot, rc] = co_await done.pop();
    if (rc != 0 && !s.out.Authoritative) {
      DNSView failed;
      failed.Error = "internal failure";
      s.out.Authoritative = failed;
    }
  }

  // CNAME chase on the authoritative side.
  auto& auth = s.out.Authoritative;
  // Needed only if addresses were wanted and the server gave just an alias. Each hop is a new walk
  // from the roots, as the target may lie in an unrelated zone.
  if (auth && auth->Error.empty() && wantsAddresses(s.types) && !auth->Records.count("A") &&
      !auth->Records.count("AAAA") && auth->Records.count("CNAME") &&
      !auth->Records["CNAME"].empty()) {
    std::string target = auth->Records["CNAME"].front();
    for (int hop = 0; hop < kMaxHops && !target.empty(); ++hop) {
      s.chain.push_back(base::lower(strip_dot(target)));
      DNSView w = co_await authoritative_at(run, run.top, 0, base::lower(fqdn(target)), kAddrTypes);
      if (!w.Error.empty()) break;
      bool found = false;
      for (const std::string& t : kAddrTypes) {
        auto it = w.Records.find(t);
        if (it == w.Records.end() || it->second.empty()) continue;
        // These addresses belong to another name, so they go to Resolved and Records keeps only
        // what the asked name owns.
        auto& dst = auth->Resolved[t];
        dst.insert(dst.end(), it->second.begin(), it->second.end());
        found = true;
      }
      if (found) break;
      auto c = w.Records.find("CNAME");
      if (c == w.Records.end() || c->second.empty()) break;
      target = c->second.front();
    }
  }

  // Mail hosts.
  const DNSView* mx_view = nullptr;
  // The resolver's MX records are preferred; the authoritative view is used when the resolver
  // failed or returned none.
  if (s.out.Resolver && s.out.Resolver->Error.empty() && s.out.Resolver->Records.count("MX")) {
    mx_view = &*s.out.Resolver;
  } else if (auth) {
    mx_view = &*auth;
  }
  if (mx_view && mx_view->Error.empty() && mx_view->Records.count("MX") &&
      !mx_view->Records.at("MX").empty() && !s.resolvers.empty()) {
    std::vector<std::string> mx = mx_view->Records.at("MX");
    for (const auto& value : mx) {
      if (s.out.MXAddrs.size() >= kMaxMailHosts) break;
      // The host follows the last space: "10 mail.example.com." gives mail.example.com.
      auto sp = value.find_last_of(' ');
      std::string host =
          base::lower(strip_dot(sp == std::string::npos ? value : value.substr(sp + 1)));
      if (host.empty() || s.out.MXAddrs.count(host)) continue;
      DNSView v = co_await queryVia(run, run.top, s.resolvers[0], fqdn(host), kAddrTypes, false);
      std::vector<std::string> addrs;
      for (const std::string& t : kAddrTypes) {
        auto it = v.Records.find(t);
        if (it != v.Records.end()) addrs.insert(addrs.end(), it->second.begin(), it->second.end());
      }
      // Stored even when no address was found, so a host that fails is not asked twice and still
      // takes one of the places.
      s.out.MXAddrs[host] = addrs;
    }
  }
}

// An expected value in the form the answers carry: the names inside a value of a type that
// holds names (a host of NS or CNAME, the exchange of MX, …) in their ASCII form. Other types
// hold free text, which stays as written; so does a word that is no valid name, which can then
// only be reported missing.
std::string ascii_expectation(std::string_view type, const std::string& value) {
  static const std::set<std::string> named = {"NS", "CNAME", "DNAME", "PTR", "MX", "SRV", "SOA"};
  if (!named.count(upper(type))) return value;
  // Each word is converted by itself, so the numbers in front of a name survive: "10
  // bücher.example" becomes "10 xn--bcher-kva.example".
  std::vector<std::string> words = base::split(value, " ");
  for (auto& word : words) {
    if (auto ascii = platform::net::ascii_host(word)) word = std::move(*ascii);
  }
  return base::join(words, " ");
}

}  // namespace

// A weak symbol: a program that links its own definition replaces this one and thereby sets the
// roots and port used by the walk.
__attribute__((weak)) const DNSRoots* dnsTestRoots() { return nullptr; }

// Runs the whole check: brings names into ASCII, settles the resolver, drives both sides on one
// loop and passes the collected views to judge. A bad name or resolver returns early with status
// down, before the loop starts.
DNSOutcome DNS(const base::Context& ctx, const Options& o, const DNSParams& p, base::Time now) {
  base::Duration limit = timeout(o);
  base::Context run_ctx = ctx.with_timeout(limit);
  DNSOutcome out;
  out.Result.TS = now;
  out.Result.Pair = "single";
  // Names go out as A-labels, as every other check sends them; raw UTF-8 on the wire is a
  // name no server holds.
  auto ascii = platform::net::ascii_host(base::lower(base::trim(p.Name)));
  if (!ascii) {
    out.Result.Status = "down";
    out.Result.ErrorClass = "dns";
    out.Result.Error = ascii.error().text;
    return out;
  }
  std::string name = base::lower(*ascii);
  if (!name.ends_with('.')) name += '.';
  // A copy, so the caller's expectations stay as written while judge compares the ASCII forms.
  DNSParams asked = p;
  for (auto& [type, values] : asked.Expect) {
    for (auto& v : values) v = ascii_expectation(type, v);
  }
  std::vector<std::string> types = p.Types;
  if (types.empty()) types = {"A", "AAAA", "MX", "NS", "TXT", "CNAME", "CAA", "SOA"};
  // The DNSSEC judgement needs the zone's keys, so the type is added unless the caller already
  // listed it in any letter case.
  if (p.DNSSEC && std::none_of(types.begin(), types.end(),
                               [](const std::string& t) { return upper(t) == "DNSKEY"; })) {
    types.push_back("DNSKEY");
  }

  Run run;
  run.opts = &o;
  run.deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(run_ctx.remaining());
  if (o.WalkTimeout.count() > 0) run.walk_timeout = o.WalkTimeout;
  if (const DNSRoots* test = dnsTestRoots()) {
    run.roots = test->Servers;
    run.port = test->Port;
  } else {
    run.roots = root_hints();
  }
  auto start = SteadyClock::now();

  std::vector<std::string> resolvers;
  if (!p.Resolver.empty()) {
    std::string entry = p.Resolver;
    bool configured = std::any_of(o.Resolvers.begin(), o.Resolvers.end(), [&](const auto& r) {
      return withPort(r, "53") == withPort(p.Resolver, "53");
    });
    // A resolver the operator did not configure is outside input choosing where packets go:
    // it passes the address guard like every other address a check reaches.
    if (p.Family != 0 || !configured) {
      std::string host;
      uint16_t port = 53;
      bool has_port = withPort(p.Resolver, "53") == p.Resolver;
      if (!platform::net::split_host_port(p.Resolver, &host, &port, 53)) host = p.Resolver;
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      auto got = resolve(run_ctx, o, host, p.Family);
      if (!got) {
        Result& r = out.Result;
        r.Status = "down";
        if (got.error().kind == FaultKind::refused) {
          r.ErrorClass = "ssrf";
          r.Error = got.error().text;
        } else {
          r.ErrorClass = "dns";
          r.Error = "resolver " + p.Resolver + ": " + got.error().text;
        }
        r.Total = SteadyClock::now() - start;
        return out;
      }
      if (!got->empty()) {
        std::string addr = got->front().Addr.text();
        // The resolver's name is replaced by the address that was just checked. Keeping the name
        // would cause a second lookup later, which could return another address that the guard
        // never saw.
        entry = has_port ? withPort(addr, std::to_string(port)) : addr;
        if (p.Family != 0) {
          out.Result.Family = p.Family;
          out.Result.Address = addr;
        }
      }
    }
    resolvers = {withPort(entry, "53")};
  } else {
    resolvers = o.Resolvers.empty() ? systemResolvers() : o.Resolvers;
  }

  Sides sides{p, name, types, resolvers, out, {}};
  // A stop can come from another thread, so the callback touches no scope itself and posts the
  // cancel to the loop. It is declared after run and thus destroyed first; its destructor waits
  // for a callback still running elsewhere.
  std::stop_callback on_stop(run_ctx.token(),
                             [&run] { asio::post(run.io, [&run] { run.top.cancel(); }); });
  // An exception that escapes is dropped here; out keeps what the sides had written until then,
  // and judge works from that.
  asio::co_spawn(run.io, both_sides(run, sides), [](std::exception_ptr) {});
  // Returns once no task is left, so from here on the results can be read without further care.
  run.io.run();

  out.Result.Total = SteadyClock::now() - start;
  if (out.Resolver) out.Result.DNS = out.Resolver->Took;

  // Lets judge run further walks from ordinary code. The loop counts as stopped after a run, hence
  // the restart each time. The same Run is used, so the deadline, the dead servers and the
  // remaining nested walks carry over.
  WWWWalk www = [&run](const std::string& target) {
    DNSView got;
    run.io.restart();
    asio::co_spawn(run.io, authoritative_at(run, run.top, 0, target, kWWWTypes),
                   [&got](std::exception_ptr e, DNSView v) {
                     if (e) {
                       got.Error = "internal failure";
                     } else {
                       got = std::move(v);
                     }
                   });
    run.io.run();
    return got;
  };
  judge(o, asked, name, types, sides.chain, out, www);
  return out;
}

}  // namespace kestrane::checks
