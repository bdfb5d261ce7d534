// The live event stream: server-sent events relaying the engine's bus to one client.
//
// No thread waits for a stream. Each open stream holds one bus subscription (a queue of 256
// updates) and a doorbell. The publisher, which must never wait for a reader, only queues the
// update and, when the doorbell was quiet, puts it on the hub's ready list; the hub's drain
// then runs on one of the HTTP server's I/O threads, empties every ready queue, filters by the
// stream's visibility (decoding each update's data once per pass, for all scoped streams
// alike) and hands each stream its blocks in one asynchronous send. What a slow client does
// not read waits in its connection's bounded queue under a 10 s write limit; past either
// bound the connection is closed and the stream ends. A queue that fills because the drain
// falls behind loses the newest updates for that stream alone (the bus's rule).
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "api/api.hpp"
#include "engine/bus.hpp"
#include "engine/engine.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRetry = "retry: 5000\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
constexpr base::Duration kWriteLimit = 10s;

// Reads the top-level members UpdateFacts names without building the document.
class factsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit factsReader(UpdateFacts& f) : f_(f) {}

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1) take(v);
    return value_done();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 &&
        v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      take(static_cast<std::int64_t>(v));
    }
    return value_done();
  }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      if (key_ == "kind") f_.kind = std::move(v);
      if (key_ == "subject_kind") f_.subject_kind = std::move(v);
    }
    return value_done();
  }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override { return ++depth_ > 0; }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return value_done();
  }
  bool start_array(std::size_t) override { return ++depth_ > 0; }
  bool end_array() override {
    --depth_;
    return value_done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void take(std::int64_t v) {
    if (key_ == "id") f_.id = v;
    if (key_ == "target") f_.target = v;
    if (key_ == "subject_id") f_.subject_id = v;
  }
  bool value_done() {
    if (depth_ == 1) key_.clear();
    return true;
  }

  UpdateFacts& f_;
  int depth_ = 0;
  std::string key_;
};

}  // namespace

UpdateFacts factsOf(std::string_view data) {
  UpdateFacts f;
  const std::string_view t = data;
  if (t.empty() || t.front() != '{') return f;  // only an object carries members
  factsReader reader(f);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(t.begin(), t.end(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) f = UpdateFacts{};
  return f;
}

bool Visibility::allows(std::string_view kind, const UpdateFacts& f) const {
  if (all) return true;
  if (kind == "result" || kind == "incident") return targets.contains(f.target);
  if (kind == "status") {
    return f.kind == "site" ? sites.contains(f.id) : hosts.contains(f.id);
  }
  if (kind == "event") {
    if (f.subject_kind == "host") return hosts.contains(f.subject_id);
    if (f.subject_kind == "site") return sites.contains(f.subject_id);
    if (f.subject_kind == "target") return targets.contains(f.subject_id);
    return false;
  }
  return false;  // "planned" and any kind not known here: global actors only
}

Visibility Server::visibility(const store::Scope& scope) const {
  Visibility v;
  v.all = scope.IsGlobal();
  if (v.all) return v;
  // A failing read leaves its set empty: the stream opens and shows less.
  if (auto sites = store::Sites(st_, scope, store::SiteFilter{})) {
    for (const auto& s : *sites) v.sites.insert(s.ID);
  }
  if (auto hosts = store::Hosts(st_, scope, "", "", false)) {
    for (const auto& h : *hosts) v.hosts.insert(h.ID);
  }
  if (auto mons = store::Monitors(st_, scope, store::MonitorFilter{})) {
    for (const auto& m : *mons) v.targets.insert(m.Target);
  }
  return v;
}

namespace {

// One drain pass's decoded facts, by payload; the payloads are held so that an address is
// never reused by another update within the pass.
class factsCache {
 public:
  const UpdateFacts& of(const std::shared_ptr<const std::string>& data) {
    auto it = facts_.find(data.get());
    if (it != facts_.end()) return it->second;
    held_.push_back(data);
    return facts_.emplace(data.get(), factsOf(data ? std::string_view(*data) : "null"))
        .first->second;
  }

 private:
  std::unordered_map<const std::string*, UpdateFacts> facts_;
  std::vector<std::shared_ptr<const std::string>> held_;
};

// One open stream.
struct session {
  std::shared_ptr<http::Stream> out;
  std::shared_ptr<engine::Subscription> sub;
  std::function<void()> cancel;
  Visibility vis;
  // Cancels the subscription the moment the stream ends (client gone, write failed or timed
  // out, shutdown), so the bus stops offering it updates.
  std::optional<std::stop_callback<std::function<void()>>> on_end;

  ~session() {
    on_end.reset();
    if (cancel) cancel();
  }

  // Sends every queued update the actor may see, as one write.
  void pump(factsCache& cache) {
    std::string blocks;
    for (const auto& u : sub->TakeAll()) {
      if (!vis.all && !vis.allows(u.Kind, cache.of(u.Data))) continue;
      blocks += "event: ";
      blocks += u.Kind;
      blocks += "\ndata: ";
      blocks += u.Data ? std::string_view(*u.Data) : std::string_view("null");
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
    factsCache cache;
    for (const auto& b : batch) {
      // Cleared before the queue is read: an update queued after the last read rings again.
      b->rung.store(false);
      if (!b->live.load(std::memory_order_acquire)) continue;
      if (auto s = b->s.lock()) s->pump(cache);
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
      factsCache again;
      for (const auto& b : next) {
        b->rung.store(false);
        if (!b->live.load(std::memory_order_acquire)) continue;
        if (auto s = b->s.lock()) s->pump(again);
      }
    }
  }
};

std::shared_ptr<streamHub> newStreamHub() { return std::make_shared<streamHub>(); }

void Server::stream(http::ResponseWriter& w, http::Request&, const Actor& a) {
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("X-Accel-Buffering", "no");
  w.write_header(200);
  auto out = w.stream();
  if (!out) {
    error(w, 500, "streaming unsupported");
    return;
  }
  (void)out->send(kRetry);
  // Every later block must leave within this limit, or the client is dropped.
  out->set_write_timeout(kWriteLimit);

  auto s = std::make_shared<session>();
  s->out = out;
  auto bell = std::make_shared<doorbell>();
  bell->s = s;
  bell->out = out;
  auto [sub, cancel] = eng_.Bus.Subscribe([hub = hub_, bell] { hub->ring(bell); });
  s->sub = sub;
  s->cancel = cancel;
  s->vis = visibility(a.Scope);
  s->on_end.emplace(out->context().token(), std::function<void()>(cancel));
  bell->live.store(true, std::memory_order_release);
  if (sub->Size() > 0) hub_->ring(bell);  // what arrived while the visibility was built

  // The ticker owns the session: it lives until the stream ends and its timer is stopped,
  // and then releases it, which cancels the subscription.
  out->every(StreamKeepAlive, [s] { return s->out->send(kKeepAlive).has_value(); });
}

}  // namespace kestrane::api
