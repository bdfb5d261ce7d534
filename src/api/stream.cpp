// The live event stream: server-sent events relaying the engine's bus to one client.
//
// No thread waits for a stream. Each open stream holds one bus subscription (a queue of 256
// updates, fed only with what the stream's actor may see) and a doorbell. The publisher, which
// must never wait for a reader, only queues the update and, when the doorbell was quiet, puts
// it on the hub's ready list; the hub's drain then runs on one of the HTTP server's I/O
// threads, empties every ready queue and hands each stream its blocks in one asynchronous
// send. What a slow client does
// not read waits in its connection's bounded queue under a 10 s write limit; past either
// bound the connection is closed (and logged) and the stream ends. A queue that fills because the
// drain falls behind loses the newest updates for that stream alone (the bus's rule).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>

#include "api/api.hpp"
#include "engine/bus.hpp"
#include "engine/engine.hpp"
#include "store/access/tokens.hpp"
#include "store/access/trees.hpp"
#include "store/history/wording.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::api {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kRetry = "retry: 5000\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// The monitor a scoped stream's result blocks name. Monitors of several customers may share a
// target, whose results carry the first monitor's name and id; a reader that does not see that
// monitor reads its own monitor of the target instead (the lowest id), without a name when its
// own has none, and never the other's.
class ownMonitors {
 public:
  void add(const store::Monitor& m) {
    ids_.insert(m.ID);
    auto [it, fresh] = byTarget_.try_emplace(m.Target, m.ID, m.Name);
    if (!fresh && m.ID < it->second.first) it->second = {m.ID, m.Name};
  }

  // The data as this reader may see it; none when it may see it as it is.
  std::optional<std::string> rename(std::string_view data) const {
    auto j = ojson::parse(data, nullptr, false);
    if (!j.is_object() || (!j.contains("name") && !j.contains("monitor"))) return std::nullopt;
    const auto mon = j.find("monitor");
    if (mon != j.end() && mon->is_number_integer() && ids_.contains(mon->get<std::int64_t>())) {
      return std::nullopt;
    }
    const auto target = j.find("target");
    const auto own = target != j.end() && target->is_number_integer()
                         ? byTarget_.find(target->get<std::int64_t>())
                         : byTarget_.end();
    if (own == byTarget_.end()) {
      j.erase("name");
      j.erase("monitor");
    } else {
      if (own->second.second.empty()) {
        j.erase("name");
      } else {
        j["name"] = own->second.second;
      }
      j["monitor"] = own->second.first;
    }
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }

  // The reader reads the secrets of that target's check (it is on the check owner's side).
  void readsSecretsOf(std::int64_t target) { secrets_.insert(target); }

  // A result as this reader may read it: the URLs of a check on another side without their
  // secrets (store::MaskResultJSON); none when it may read it as it is.
  std::optional<std::string> masked(std::string_view data) const {
    const engine::UpdateFacts f = engine::factsOf(data);
    if (secrets_.contains(f.target)) return std::nullopt;
    auto j = ojson::parse(data, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    store::MaskResultJSON(j);
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }

 private:
  std::unordered_set<std::int64_t> ids_;
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::string>> byTarget_;
  std::unordered_set<std::int64_t> secrets_;
};

// An event block as a scoped reader may read it: a summary about a shared target names what
// the engine described the target by, which may be another customer's monitor or site, so it
// is put in the reader's own words, as GET /events does. None when the data is not an event.
std::optional<std::string> reword_event(store::Store& st, const store::Scope& reader,
                                        std::string_view data) {
  auto j = ojson::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto summary = j.find("summary");
  if (summary == j.end() || !summary->is_string()) return std::nullopt;
  std::vector<store::Event> one(1);
  one[0].Summary = summary->get<std::string>();
  if (auto k = j.find("subject_kind"); k != j.end() && k->is_string()) {
    one[0].SubjectKind = k->get<std::string>();
  }
  if (auto id = j.find("subject_id"); id != j.end() && id->is_number_integer()) {
    one[0].SubjectID = id->get<std::int64_t>();
  }
  store::WordEvents(st, reader, one);
  *summary = one[0].Summary;
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Visibility visibilityOf(store::Store& st, const store::Scope& scope) {
  Visibility v;
  v.all = scope.IsGlobal();
  if (v.all) return v;
  // A failing read leaves its set empty: the stream shows less.
  if (auto sites = store::Sites(st, scope, store::SiteFilter{})) {
    for (const auto& s : *sites) v.sites.insert(s.ID);
  }
  if (auto hosts = store::Hosts(st, scope, "", "", false)) {
    for (const auto& h : *hosts) v.hosts.insert(h.ID);
  }
  if (auto mons = store::Monitors(st, scope, store::MonitorFilter{})) {
    for (const auto& m : *mons) v.targets.insert(m.Target);
  }
  return v;
}

// The monitors a scoped reader's result blocks are named by, and whose secrets it reads.
ownMonitors ownOf(store::Store& st, const store::Scope& reader) {
  ownMonitors own;
  // A failing read of the reader's side masks every result it is sent.
  auto side = store::SecretsSideOf(st, reader);
  if (auto mons = store::Monitors(st, reader, store::MonitorFilter{})) {
    for (const auto& m : *mons) {
      own.add(m);
      // One owner per check: any monitor of a target says whose its check is.
      if (side && side->reads(m.Owner)) own.readsSecretsOf(m.Target);
    }
  }
  return own;
}

}  // namespace

Visibility Server::visibility(const store::Scope& scope) const { return visibilityOf(st_, scope); }

std::function<std::optional<store::Scope>()> Server::askAgain(const http::Request& r) const {
  if (const auto secret = bearerOf(r)) {
    return
        [st = &st_, clock = Now, secret = std::string(*secret)]() -> std::optional<store::Scope> {
          auto tok = store::Authenticate(*st, secret, base::now(clock));
          if (!tok) return std::nullopt;
          return tok->Scope;
        };
  }
  if (!Session) return {};
  // The session is asked again by its cookie alone, as the request presented it.
  auto again = std::make_shared<http::Request>("GET", std::string(r.target()));
  again->headers().set("Cookie", std::string(r.header("Cookie")));
  return [session = Session, again]() -> std::optional<store::Scope> {
    auto user = session(*again);
    if (!user) return std::nullopt;
    return user->Scope;
  };
}

namespace {

// Whether two scopes give the same rights: refs saved again in another order change nothing.
bool sameScope(store::Scope a, store::Scope b) {
  std::sort(a.Refs.begin(), a.Refs.end());
  std::sort(b.Refs.begin(), b.Refs.end());
  return a.String() == b.String();
}

// One open stream.
struct session {
  std::shared_ptr<http::Stream> out;
  std::shared_ptr<engine::Subscription> sub;
  std::function<void()> cancel;
  bool scoped = false;
  store::Store* st = nullptr;  // a scoped stream's store and reader, to word its event blocks
  store::Scope reader{};
  engine::Bus* bus = nullptr;  // a scoped stream's bus, told when its reader's sides change
  // The scope the reader's credentials give now: none once the token is revoked or has run out,
  // or the session has ended or its account was disabled.
  std::function<std::optional<store::Scope>()> whoNow;
  // One pump or keep-alive at a time looks at the reader's sides and sends.
  std::mutex mu;
  std::int64_t sidesAt = -1;  // guarded by mu: the scope change count the sides were taken at
  Visibility vis;             // guarded by mu: what a scoped stream's reader may see
  std::chrono::steady_clock::time_point askedAt{};  // guarded by mu: whoNow's last answer
  ownMonitors own;              // guarded by mu: its monitors, for the names its results carry
  std::shared_ptr<void> claim;  // the stream counted for its account until it ends
  // Cancels the subscription the moment the stream ends (client gone, write failed or timed
  // out, shutdown), so the bus stops offering it updates.
  std::optional<std::stop_callback<std::function<void()>>> on_end;

  ~session() {
    on_end.reset();
    if (cancel) cancel();
  }

  // What a scoped reader sees may change while its stream is open (a site handed to another
  // customer, a monitor moved): then its sides are taken again, the bus is told (which drops
  // what waits in the queue and is no longer the reader's), and so is what was already taken
  // from the queue. Under mu.
  void follow(std::deque<engine::Update>* queued) {
    if (!scoped) return;
    // A count that cannot be read leaves the sides as they were last taken.
    auto at = store::ScopeChanges(*st);
    if (!at || *at == sidesAt) return;
    sidesAt = *at;
    vis = visibilityOf(*st, reader);
    own = ownOf(*st, reader);
    bus->Rescope(sub, vis);
    if (queued) {
      std::erase_if(*queued, [&](const engine::Update& u) {
        return !vis.allows(u.Kind, engine::factsOf(u.Data ? std::string_view(*u.Data) : ""));
      });
    }
  }

  // Whether the reader still holds the credentials and the scope the stream was opened with,
  // asked at most once a second unless `now`; a stream whose reader does not is ended (a client
  // that may still read opens a new one, under its new scope). Under mu.
  bool stillTheReader(bool now) {
    if (!whoNow) return true;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - askedAt < 1s) return true;
    askedAt = at;
    const auto scope = whoNow();
    if (scope && sameScope(*scope, reader)) return true;
    out->close();
    return false;
  }

  // Asks after the reader, looks at its sides again and keeps the connection alive; false once
  // the stream has ended.
  bool keepAlive() {
    std::lock_guard lock(mu);
    if (!stillTheReader(true)) return false;
    follow(nullptr);
    return out->send(kKeepAlive).has_value();
  }

  // Sends every queued update (the bus queued only those the actor may see), as one write.
  void pump() {
    std::lock_guard lock(mu);
    if (!stillTheReader(false)) return;
    // Taken before the sides are looked at: an update published after a change is queued
    // after the change was written, so the count read next shows it.
    std::deque<engine::Update> queued = sub->TakeAll();
    follow(&queued);
    std::string blocks;
    for (const auto& u : queued) {
      std::string_view data = u.Data ? std::string_view(*u.Data) : std::string_view("null");
      std::optional<std::string> renamed;
      std::optional<std::string> masked;
      if (scoped && u.Kind == "result" && (renamed = own.rename(data))) data = *renamed;
      if (scoped && u.Kind == "result" && (masked = own.masked(data))) data = *masked;
      if (scoped && u.Kind == "event" && (renamed = reword_event(*st, reader, data))) {
        data = *renamed;
      }
      blocks += "event: ";
      blocks += u.Kind;
      blocks += "\ndata: ";
      blocks += data;
      blocks += "\n\n";
    }
    // A failed send has ended the stream; its end cancels the subscription.
    if (!blocks.empty()) (void)out->send(blocks);
  }
};

// Rung by the publisher when an update reaches a quiet queue.
struct doorbell {
  std::atomic<bool> rung{false};      // on the ready list or being drained
  std::atomic<bool> live{false};      // the session is complete and may be drained
  std::weak_ptr<session> s;           // set before the bell can ring
  std::shared_ptr<http::Stream> out;  // the way onto the server's I/O threads
};

}  // namespace

// Gathers the streams with queued updates and drains them on the HTTP server's I/O threads,
// one pass at a time.
struct streamHub : std::enable_shared_from_this<streamHub> {
  std::mutex mu;
  std::vector<std::shared_ptr<doorbell>> ready;  // guarded by mu
  bool scheduled = false;                        // guarded by mu: a drain is posted or running

  // On the publisher's thread, under the bus lock: never waits on a reader.
  void ring(const std::shared_ptr<doorbell>& b) {
    // A plain read first: most offers find the bell already rung, and need not take the
    // line from the drain's thread.
    if (b->rung.load(std::memory_order_relaxed) || b->rung.exchange(true)) return;
    std::lock_guard lock(mu);
    ready.push_back(b);
    if (!scheduled) scheduled = b->out->post([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    std::vector<std::shared_ptr<doorbell>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(ready);
    }
    for (const auto& b : batch) {
      // Cleared before the queue is read: an update queued after the last read rings again.
      b->rung.store(false);
      if (!b->live.load(std::memory_order_acquire)) continue;
      if (auto s = b->s.lock()) s->pump();
    }
    // Streams that rang meanwhile get a fresh turn, so that other connections are served
    // between passes; when no stream can take the turn, this pass goes on.
    for (;;) {
      std::vector<std::shared_ptr<doorbell>> next;
      {
        std::lock_guard lock(mu);
        if (ready.empty()) {
          scheduled = false;
          return;
        }
        for (const auto& b : ready) {
          if (b->out->post([self = shared_from_this()] { self->drain(); })) return;
        }
        next.swap(ready);
      }
      for (const auto& b : next) {
        b->rung.store(false);
        if (!b->live.load(std::memory_order_acquire)) continue;
        if (auto s = b->s.lock()) s->pump();
      }
    }
  }
};

std::shared_ptr<streamHub> newStreamHub() { return std::make_shared<streamHub>(); }

// How many streams each holder has open: an account, keyed "u<id>" for a console account and
// "t<id>" for a token; a customer tree, "c<top id>"; a client address, "a<address>".
struct streamCounts : std::enable_shared_from_this<streamCounts> {
  std::mutex mu;
  std::unordered_map<std::string, int> open;  // guarded by mu; no entry at zero

  // One stream, counted for each of its holders until release() or the value's end.
  struct claim {
    claim(std::shared_ptr<streamCounts> c, std::vector<std::string> k)
        : counts(std::move(c)), keys(std::move(k)) {}
    claim(const claim&) = delete;
    claim& operator=(const claim&) = delete;
    std::shared_ptr<streamCounts> counts;
    std::vector<std::string> keys;
    ~claim() { release(); }
    void release() {
      if (released.exchange(true)) return;
      std::lock_guard lock(counts->mu);
      for (const std::string& key : keys) {
        if (auto it = counts->open.find(key); it != counts->open.end() && --it->second <= 0) {
          counts->open.erase(it);
        }
      }
    }
    std::atomic<bool> released{false};
  };

  struct limit {
    std::string key;
    int most = 0;
    std::string_view whose;  // for the refusal: "this account", …
  };
  // Counts one more stream for every holder, or for none: null, with the index of the first
  // holder that has its most already in `full`, when one has.
  std::shared_ptr<claim> take(const std::vector<limit>& limits, std::size_t& full) {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < limits.size(); ++i) {
        auto it = open.find(limits[i].key);
        if (it != open.end() && it->second >= limits[i].most) {
          full = i;
          return nullptr;
        }
      }
      for (const limit& l : limits) {
        ++open[l.key];
        keys.push_back(l.key);
      }
    }
    return std::make_shared<claim>(shared_from_this(), std::move(keys));
  }
};

std::shared_ptr<streamCounts> newStreamCounts() { return std::make_shared<streamCounts>(); }

void Server::stream(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string account =
      a.User != 0 ? "u" + std::to_string(a.User) : "t" + std::to_string(a.Token);
  // A customer's accounts and tokens share one bound, so that no customer holds the
  // connections the console and agents need. Behind one client address each owner has a bound
  // of its own (a customer tree; a limited account or token of no customer, each apart): many
  // owners may share an address (an office, a proxy), and one of them must never refuse the
  // others.
  std::vector<streamCounts::limit> limits{{account, StreamsPerAccount, "this account"}};
  if (!a.Scope.IsGlobal()) {
    auto top = store::customerTreeTop(st_, a.Scope);
    if (!top) return fail(w, top.error());
    if (*top != 0) limits.push_back({"c" + std::to_string(*top), StreamsPerTree, "this customer"});
    const std::string owner = *top != 0 ? "c" + std::to_string(*top) : account;
    limits.push_back(
        {"a" + owner + "@" + http::client_address(r), StreamsPerAddress, "this client address"});
  }
  std::size_t full = 0;
  auto claim = streams_->take(limits, full);
  if (!claim) {
    return error(w, 429,
                 "too many event streams for " + std::string(limits[full].whose) + " (" +
                     std::to_string(limits[full].most) + " at most); close one first");
  }
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("X-Accel-Buffering", "no");
  w.write_header(200);
  // A HEAD answer ends at its head, like every other: a stream that never ends would hold the
  // connection, and a request sent behind it would never be answered.
  // Its head says the answer is streamed: no length, for a body that never ends.
  if (r.method() == "HEAD") {
    (void)w.flush();
    return;
  }
  auto out = w.stream();
  if (!out) {
    error(w, 500, "streaming unsupported");
    return;
  }
  (void)out->send(kRetry);
  // Every later block must leave within this limit, or the client is dropped.
  out->set_write_timeout(StreamWriteLimit);

  auto s = std::make_shared<session>();
  s->out = out;
  s->claim = claim;
  auto bell = std::make_shared<doorbell>();
  bell->s = s;
  bell->out = out;
  // The count is read before the sides are taken: a change in between is looked at again.
  if (auto at = store::ScopeChanges(st_)) s->sidesAt = *at;
  Visibility vis = visibility(a.Scope);
  s->scoped = !vis.all;
  s->reader = a.Scope;
  s->whoNow = askAgain(r);
  if (s->scoped) {
    s->st = &st_;
    s->bus = &eng_.Bus;
    s->vis = vis;
    s->own = ownOf(st_, a.Scope);
  }
  auto [sub, cancel] = eng_.Bus.Subscribe(std::move(vis), [hub = hub_, bell] { hub->ring(bell); });
  s->sub = sub;
  s->cancel = cancel;
  // The account's place is given back the moment the stream ends, before the subscription.
  s->on_end.emplace(out->context().token(), std::function<void()>([cancel, claim] {
                      claim->release();
                      cancel();
                    }));
  bell->live.store(true, std::memory_order_release);
  if (sub->Size() > 0) hub_->ring(bell);  // what arrived before the session was complete

  // The ticker owns the session: it lives until the stream ends and its timer is stopped,
  // and then releases it, which cancels the subscription.
  out->every(StreamKeepAlive, [s] { return s->keepAlive(); });
}

}  // namespace kestrane::api
