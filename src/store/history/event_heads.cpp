#include "store/history/event_heads.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store::heads {

namespace {

// How far below the newest event id the lists reach: every event of a kept kind with an id
// above the newest less this span is in them, and at most twice the span between trims (8
// bytes an id, 4 MB at most). A scope that sees one event in a thousand finds its first page
// of 200 inside the span.
constexpr std::int64_t kDefaultSpan = std::int64_t{1} << 18;

struct headsState {
  std::mutex mu;
  bool built = false;      // guarded by mu
  std::int64_t drops = 0;  // the history file's removal count the lists are at; guarded by mu
  std::int64_t last = 0;   // the highest event id read; guarded by mu
  // Every event of the kept kinds from this id up is in the lists; guarded by mu.
  std::int64_t floor = kLowest;
  std::int64_t span = kDefaultSpan;  // guarded by mu
  // Event ids ascending, by kind and subject id; guarded by mu.
  std::array<std::unordered_map<std::int64_t, std::vector<std::int64_t>>, kKinds.size()> lists;
};

int heads_kind_at(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

// The lists afresh: the events of the last span, in id order.
base::Result<void> heads_build(Store& s, headsState& st) {
  for (auto& m : st.lists) m.clear();
  st.built = false;
  st.last = 0;
  auto newest =
      s.history().db().query("SELECT max(id) FROM events").one<std::optional<std::int64_t>>();
  if (!newest) return failAs("events", newest);
  const std::int64_t top = newest->value_or(0);
  st.floor = top > st.span ? top - st.span + 1 : kLowest;
  auto read =
      s.history()
          .db()
          .query("SELECT id, kind, subject_kind, subject_id FROM events WHERE id >= ? ORDER BY id",
                 st.floor)
          .each([&](const Row& r) {
            const std::int64_t id = r.int64(0);
            st.last = id;
            if (r.text_view(1) == "audit") return;
            const int k = heads_kind_at(r.text_view(2));
            if (k >= 0) st.lists[static_cast<std::size_t>(k)][r.int64(3)].push_back(id);
          });
  if (!read) return failAs("events", read);
  st.built = true;
  return base::ok();
}

// Drops what lies a span below the newest id, once the lists reach twice as far.
void heads_trim(headsState& st) {
  if (st.last < 2 * st.span) return;
  if (st.floor != kLowest && st.last - st.floor < 2 * st.span) return;
  st.floor = st.last - st.span + 1;
  for (auto& m : st.lists) {
    for (auto it = m.begin(); it != m.end();) {
      auto& ids = it->second;
      ids.erase(ids.begin(), std::lower_bound(ids.begin(), ids.end(), st.floor));
      it = ids.empty() ? m.erase(it) : std::next(it);
    }
  }
}

// The events added since the last call, or the lists afresh after a removal.
base::Result<void> heads_refresh(Store& s, headsState& st) {
  // The removal count and the new events in one statement, so that they are of one moment.
  struct added {
    std::int64_t id;
    int kind;  // in kKinds, -1 for none or an audit event
    std::int64_t subject;
  };
  std::optional<std::int64_t> drops;
  std::vector<added> tail;
  auto read = s.history()
                  .db()
                  .query(
                      "SELECT 0, n, NULL, NULL, NULL FROM event_drops UNION ALL SELECT 1, id, "
                      "kind = 'audit', subject_kind, subject_id FROM events WHERE id > ?",
                      st.last)
                  .each([&](const Row& r) {
                    if (r.int64(0) == 0) {
                      drops = r.int64(1);
                      return;
                    }
                    const int k = r.int64(2) != 0 ? -1 : heads_kind_at(r.text_view(3));
                    tail.push_back({r.int64(1), k, r.int64(4)});
                  });
  if (!read) return failAs("events", read);
  if (!drops) return base::fail("events: no removal count");
  if (!st.built || *drops != st.drops) {
    st.drops = *drops;
    return heads_build(s, st);
  }
  std::sort(tail.begin(), tail.end(), [](const added& a, const added& b) { return a.id < b.id; });
  for (const added& a : tail) {
    st.last = std::max(st.last, a.id);
    if (a.kind < 0) continue;
    auto& ids = st.lists[static_cast<std::size_t>(a.kind)][a.subject];
    if (ids.empty() || ids.back() < a.id) ids.push_back(a.id);
  }
  heads_trim(st);
  return base::ok();
}

headsState& heads_of(Store& s) { return s.history().ext<headsState>(); }

}  // namespace

base::Result<Taken> newest(Store& s, const Subjects& subjects, std::int64_t before,
                           std::size_t want) {
  headsState& st = heads_of(s);
  std::lock_guard lock(st.mu);
  if (auto r = heads_refresh(s, st); !r) return base::fail(r.error());

  // Each subject's ids from the floor to below `before`, walked from the newest down; a
  // subject without a list has no event above the floor.
  struct walk {
    const std::int64_t* begin;
    const std::int64_t* end;  // one past the next id to take
  };
  std::vector<walk> walks;
  Taken out;
  out.floor = st.floor;
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const auto& lists = st.lists[k];
    for (std::int64_t id : subjects[k]) {
      auto it = lists.find(id);
      if (it == lists.end()) continue;
      const std::int64_t* first = it->second.data();
      const std::int64_t* end = std::lower_bound(first, first + it->second.size(), before);
      if (end != first) walks.push_back({first, end});
    }
  }
  auto older = [](const walk& a, const walk& b) { return a.end[-1] < b.end[-1]; };
  std::make_heap(walks.begin(), walks.end(), older);
  while (out.ids.size() < want && !walks.empty()) {
    std::pop_heap(walks.begin(), walks.end(), older);
    walk& w = walks.back();
    out.ids.push_back(*--w.end);
    if (w.begin == w.end) {
      walks.pop_back();
    } else {
      std::push_heap(walks.begin(), walks.end(), older);
    }
  }
  return out;
}

void gone(Store& s, const Subjects& subjects, std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  headsState& st = heads_of(s);
  std::lock_guard lock(st.mu);
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    auto& lists = st.lists[k];
    for (std::int64_t subject : subjects[k]) {
      auto it = lists.find(subject);
      if (it == lists.end()) continue;
      std::erase_if(it->second, [&](std::int64_t id) {
        return std::binary_search(ids.begin(), ids.end(), id);
      });
    }
  }
}

void keepSpan(Store& s, std::int64_t span) {
  headsState& st = heads_of(s);
  std::lock_guard lock(st.mu);
  st.span = std::clamp<std::int64_t>(span, 1, std::int64_t{1} << 40);
  st.built = false;
}

void forget(Store& s) {
  headsState& st = heads_of(s);
  std::lock_guard lock(st.mu);
  st.built = false;
}

}  // namespace kestrane::store::heads
