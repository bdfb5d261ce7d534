// The accounts of one sample held to a bound, read in one pass: the busiest by CPU and the
// busiest by memory are kept as they came, and the rest are summed into one figure. The agent
// ingress folds what it stores, and every reader of per-account series folds what it reads
// (rows stored before the bound, or by anything else, may hold any number of accounts), so no
// per-account answer holds more than kSampleAccounts + 1 accounts, and no reader holds more
// than that many rows of one walk at once besides the one it is reading.
//
// A plain value type; one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrane::store {

// The four figures an account carries.
struct AccountFigures {
  std::int64_t cpu = 0, procs = 0, rss = 0, mem = 0;
};

// Row must have a figures(const Row&) found by lookup.
template <class Row>
class AccountFold {
 public:
  // Keeps `keep` accounts at most: keep / 2 by CPU and as many by memory (the larger of the
  // kernel's account and the processes' claim). Up to `keep` accounts are all kept.
  explicit AccountFold(std::size_t keep) : keep_(keep), half_(keep / 2) {}

  // The next account, in listing order.
  void add(Row r) {
    const std::size_t i = n_++;
    add_to(total_, figures(r));
    if (n_ <= keep_) {
      rows_.emplace(i, std::move(r));
      return;
    }
    if (n_ == keep_ + 1) {
      // Past the bound: the accounts held so far compete like the rest.
      std::vector<std::size_t> held;
      held.reserve(rows_.size());
      for (const auto& kv : rows_) held.push_back(kv.first);
      std::sort(held.begin(), held.end());
      for (std::size_t h : held) compete(h);
    }
    rows_.emplace(i, std::move(r));
    compete(i);
  }

  // The kept accounts in listing order; `others` is the sum of the rest, and `folded` says
  // whether any was summed.
  struct Folded {
    std::vector<Row> kept;
    bool folded = false;
    AccountFigures others;
  };
  Folded result() && {
    Folded out;
    std::vector<std::pair<std::size_t, Row>> kept(std::make_move_iterator(rows_.begin()),
                                                  std::make_move_iterator(rows_.end()));
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.folded = n_ > kept.size();
    out.others = total_;
    for (auto& [i, r] : kept) {
      const AccountFigures f = figures(r);
      out.others.cpu = sub(out.others.cpu, f.cpu);
      out.others.procs = sub(out.others.procs, f.procs);
      out.others.rss = sub(out.others.rss, f.rss);
      out.others.mem = sub(out.others.mem, f.mem);
      out.kept.push_back(std::move(r));
    }
    if (!out.folded) out.others = AccountFigures{};
    return out;
  }

 private:
  struct ranked {
    std::int64_t figure;
    std::size_t index;
  };
  // The first is the busier; of two equally busy, the one listed first.
  static bool busier(const ranked& a, const ranked& b) {
    return a.figure != b.figure ? a.figure > b.figure : a.index < b.index;
  }
  static std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    if (__builtin_add_overflow(a, b, &s)) {
      return b > 0 ? std::numeric_limits<std::int64_t>::max()
                   : std::numeric_limits<std::int64_t>::min();
    }
    return s;
  }
  static std::int64_t sub(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    if (__builtin_sub_overflow(a, b, &s)) {
      return b < 0 ? std::numeric_limits<std::int64_t>::max()
                   : std::numeric_limits<std::int64_t>::min();
    }
    return s;
  }
  static void add_to(AccountFigures& t, const AccountFigures& f) {
    t.cpu = add(t.cpu, f.cpu);
    t.procs = add(t.procs, f.procs);
    t.rss = add(t.rss, f.rss);
    t.mem = add(t.mem, f.mem);
  }
  // Offers account i to both rankings; an account that is in neither any more is let go.
  void compete(std::size_t i) {
    const AccountFigures f = figures(rows_.at(i));
    int& in = refs_[i];
    offer(byCPU_, ranked{f.cpu, i}, in);
    offer(byMem_, ranked{std::max(f.mem, f.rss), i}, in);
    if (in == 0) {
      refs_.erase(i);
      rows_.erase(i);
    }
  }
  // A heap whose front is its least busy entry.
  void offer(std::vector<ranked>& heap, ranked r, int& in) {
    if (heap.size() < half_) {
      heap.push_back(r);
      std::push_heap(heap.begin(), heap.end(), busier);
      ++in;
      return;
    }
    if (half_ == 0 || !busier(r, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), busier);
    const std::size_t out = heap.back().index;
    heap.back() = r;
    std::push_heap(heap.begin(), heap.end(), busier);
    ++in;
    if (--refs_[out] == 0) {
      refs_.erase(out);
      rows_.erase(out);
    }
  }

  std::size_t keep_, half_;
  std::size_t n_ = 0;
  AccountFigures total_;
  std::unordered_map<std::size_t, Row> rows_;  // the accounts still kept, by listing index
  std::unordered_map<std::size_t, int> refs_;  // in how many rankings each one is
  std::vector<ranked> byCPU_, byMem_;
};

}  // namespace kestrane::store
