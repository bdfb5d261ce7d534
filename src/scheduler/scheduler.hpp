// The scheduler: when each planned check runs.
//
// One entry per check (keyed by the check's id), each with a routine period and a next routine
// run, plus any number of one-shot runs that callers add (confirmations, recoveries, "asked
// for" runs). The engine's loop calls Next every tick with the number of free worker slots; the
// scheduler hands out the due runs within three token buckets (one global, one per destination,
// one per check kind) and at most PerDestination() runs in flight per destination, marks their
// checks running and moves their next routine run on. The engine calls Done when a run ends.
//
// A destination that cannot keep up serves the owners of its checks (the operator's side, or a
// customer tree) in proportion to their routine demand there (the runs per second their checks'
// periods ask for), and within an owner each check in proportion to its own period, whatever
// the priorities: a customer with 40 checks gets about 40 times the runs of one with a single
// check, and every check runs about as often as the destination's rate allows. Every run counts
// against its owner's turn, routine or not (asked-for runs, first looks, confirmations and
// retries), so one owner's extra runs slow that owner's own checks, never another's by more
// than a few seconds. A check's first one-shot run after a routine run (a failing check's
// confirmation) comes at once, ahead of its check's and its owner's turns; a few of them,
// within a few seconds of the destination's rate for each owner and for all owners together,
// are carried by the destination rather than by the owner's other checks (not for an owner
// with most of the destination's demand), so a small owner whose checks start failing
// together is not set back a round; any further one counts against its check's turn too, so
// one failing check's retries slow that check, not its owner's other checks. Priority, then
// due time and id, order the runs of one check; ties between owners' turns go by priority, due
// time and id, ties between checks' turns by the priority of their routine runs, then to the
// check served longest ago.
//
// The scheduler holds no timer and does no I/O: it is a table under one mutex, and every
// operation takes the caller's notion of "now". Every public method is safe to call from
// several threads at once; none calls out of the scheduler while holding its lock, so it nests
// inside any caller's lock. No operation fails: unknown ids are ignored (or answer false), and
// out-of-range settings are corrected on entry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"

namespace kestrane::scheduler {

using base::Duration;
using base::Time;

// A lower value runs first: -1 one-shot runs, 0 core and host-level checks, 1 other checks,
// 2 registration and block-list checks.
using Priority = int;

// What a caller registers for one check.
struct Entry {
  int64_t ID = 0;
  // The routine period; 0 or below is stored as 5 minutes.
  Duration Interval{0};
  // The destination key; empty means no destination bucket and no in-flight limit.
  std::string Bucket;
  // The priority of the routine runs.
  scheduler::Priority Priority = 1;
  // The check kind; selects a per-kind token bucket when a rate is set for that kind.
  std::string Kind;
  // Whose check it is: 0 for the operator's side, else the top customer of a customer tree.
  // The owners of one destination's checks share it by their routine demand there.
  int64_t Owner = 0;
};

// One run handed out by Next.
struct Run {
  int64_t ID = 0;
  // When the run fell due: the routine next run or the one-shot's time.
  Time Due{};
  // How long the run waited: now - Due.
  Duration Slide{0};
  scheduler::Priority Priority = 0;
  bool OneShot = false;
  // The one-shot's reason; empty for routine runs.
  std::string Reason;
};

// One row of UpcomingRuns.
struct Upcoming {
  int64_t ID = 0;
  Time At{};
  std::string Reason;
  bool OneShot = false;
};

// What held a waiting run back the last time Next looked at it.
enum class Hold {
  none,         // nothing yet: it fell due after the latest Next
  slots,        // no free worker slot was left for it
  global,       // the global budget had no token
  destination,  // its destination's budget had no token
  in_flight,    // its destination already had the most runs in flight
  kind,         // its kind's budget had no token
};

// Counters. Entries, Running, Pending, Waiting and the lag are counted when read; the others
// accumulate from the scheduler's start.
struct Stats {
  int Entries = 0;
  // Entries with a run in flight.
  int Running = 0;
  // Entries not running whose routine run is due (one-shot runs are not counted).
  int Pending = 0;
  int64_t Runs = 0;
  // Routine runs dropped because the previous run was still in flight, or because they
  // waited longer than the slide limit.
  int64_t Skipped = 0;
  // Successful Postpone calls.
  int64_t Postponed = 0;
  // Runs handed out with a slide of more than 1 s, their sum and the largest.
  int64_t Slides = 0;
  Duration SlideSum{0};
  Duration SlideMax{0};
  // Checks that owe a run: their routine run is due and they are not running, or it was moved
  // later after it had waited (postponed, deferred, set again by a plan rebuild) and no run of
  // the check has ended since.
  int Waiting = 0;
  // How long the oldest run such a check owes has waited since it first fell due (0 when none
  // waits), that check, and what held it back (at the latest Next, or when it was moved).
  // Moving a run that waits never makes it younger; unlike SlideMax this falls again once the
  // backlog is worked off, run by run.
  Duration Lag{0};
  int64_t LagID = 0;
  Hold LagHold = Hold::none;
};

// The offset of a check inside a span: FNV-1a 64 over the id's 8 little-endian bytes, modulo
// the span. The same id always lands at the same place in a span of the same length, so
// checks are spread over their period and keep their place across restarts. A span of 0 or
// below gives 0.
Duration phase(int64_t id, Duration span);

class Scheduler {
 public:
  // Rates are tokens (runs) per second; share is the fraction of the per-destination rate a
  // destination with an open incident gets, and becomes 0.5 when outside (0, 1].
  Scheduler(double global, double per_host, double share);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers or updates a check. A new check is fresh and first falls due within
  // min(60 s, Interval) of now; a known one keeps its next run unless that lies more than the
  // new Interval ahead, in which case it is re-phased inside the new Interval.
  void Set(Entry e, Time now);
  // Registers or updates a check with an explicit next routine run. A known check keeps its
  // run state and one-shot runs; the entry is never fresh.
  void SetAt(Entry e, Time next);
  // Deletes the check with its one-shot runs. When a run of it is in flight, the destination
  // slot that run holds stays taken until that run's Done, which releases it; a check
  // registered again before then counts as running until that Done (so it never has two runs
  // at once and the slot is released once).
  void Remove(int64_t id);
  // Adds a one-shot run to a known check (no merging: two calls add two runs).
  void Schedule(int64_t id, Time due, Priority priority, std::string reason);
  // Adds a one-shot run to a known check unless one with the same reason is pending; true
  // when it was added.
  bool ScheduleOnce(int64_t id, Time due, Priority priority, std::string reason);
  // A run asked for by a person or a client: at most one of the reason is pending per check,
  // so asking again while one waits adds nothing (false); and it falls due no sooner than
  // `spacing` after the check's last one-shot run was handed out, so a check asked for again
  // and again runs at most once per spacing and leaves its destination's budget to the
  // routine runs of the others. Unknown ids answer false.
  bool Ask(int64_t id, Time now, Priority priority, std::string reason, Duration spacing);
  // Drops the check's pending one-shot runs of that reason; gives how many went.
  int Cancel(int64_t id, std::string_view reason);
  // Moves a known check's next routine run to t when t is later than it.
  void Defer(int64_t id, Time t);
  // Moves a known check's next routine run to t.
  void SetNext(int64_t id, Time t);
  // Moves the next routine run to now + Interval when that is later; true when it moved.
  // Never to more than one Interval after the first postponement since a run of the check
  // last ended: a check held back again and again (above a layer that fails and is retried
  // every few seconds) still runs about once every two intervals.
  // A run that had already waited keeps its first due time for the lag until a run of the
  // check ends (as it does when Set, SetAt, Defer or SetNext move it).
  bool Postpone(int64_t id, Time now);
  // Flags (on) or clears a destination as having an open incident; a flagged destination
  // refills at the per-destination rate times the incident share.
  void SetIncident(const std::string& bucket, bool on);
  // Whether a destination is flagged as having an open incident.
  bool Marked(const std::string& bucket) const;
  // Sets the global and per-destination rates and the incident share (corrected as in the
  // constructor). Tokens are kept; new capacities apply from the next refill.
  void SetBudget(double global, double per_host, double share);
  // Replaces the per-kind rates (rates of 0 or below are dropped); every kind bucket starts
  // again, full, on its next use.
  void SetKindRates(const std::map<std::string, double>& rates);
  // Hands out at most max due runs, in the order they were taken. Runs that find no token or
  // a full destination stay due for a later call.
  std::vector<Run> Next(Time now, int max);
  // Ends the check's run in flight and releases its destination slot; the run the check owed
  // is done. A second Done for the same run changes nothing.
  void Done(int64_t id);
  // The earliest of the check's next routine run and its one-shot runs.
  std::optional<Time> NextDue(int64_t id) const;
  // The check's next routine run.
  std::optional<Time> RoutineDue(int64_t id) const;
  // The counters, with Entries, Running and Pending counted at now.
  scheduler::Stats Stats(Time now) const;
  // Routine and one-shot runs due by now + within, by time then id; cut to limit when limit
  // is above 0.
  std::vector<Upcoming> UpcomingRuns(Time now, Duration within, int limit) const;

  bool Has(int64_t id) const;
  // Runs in flight at a destination (0 for an unknown key).
  int InFlight(const std::string& bucket) const;
  std::map<std::string, double> KindRates() const;
  int PerDestination() const;
  // Values below 1 are refused (the setting is kept).
  void SetPerDestination(int n);
  // The longest a routine run may wait before it is dropped and re-phased; 0 (the default)
  // turns the rule off.
  Duration MaxSlide() const;
  void SetMaxSlide(Duration d);

 private:
  struct OneShot {
    Time at{};
    Priority priority = 0;
    std::string reason;
    // The check's count of one-shots added when this one was: orders one-shots that tie.
    int64_t seq = 0;
    // In its destination's queue of due runs; otherwise on the timeline.
    bool queued = false;
  };
  struct State {
    Entry e;
    Time next{};
    bool running = false;
    bool fresh = false;
    std::vector<OneShot> one_shots;
    int64_t shots_added = 0;
    // When a one-shot run of the check was last handed out; zero before the first.
    Time last_shot{};
    // The routine run is in its destination's queue of due runs; otherwise on the timeline.
    bool routine_queued = false;
    // The destination whose in-flight count the current run holds; empty when none.
    std::string run_bucket;
    // Why a candidate of this check was passed over, and in which Next call.
    Hold held = Hold::none;
    uint64_t held_call = 0;
    // When the run the check owes first fell due, kept while its routine run is moved later or
    // a run of it is in flight, with what held it back then; zero once a run of it ends.
    Time owed{};
    Hold owed_hold = Hold::none;
    // When Postpone first moved the routine run since a run of the check last ended; zero
    // when it has not been postponed since.
    Time postponed_at{};
  };
  struct Bucket {
    double rate = 0;
    double tokens = 0;
    // Zero until the first refill.
    Time last{};
    double capacity() const { return rate > 1 ? rate : 1; }
    void refill(Time now);
  };
  // A run not yet due, by when it falls due; seq is the one-shot's, -1 for the routine run.
  struct Timed {
    Time at{};
    int64_t id = 0;
    int64_t seq = -1;
    auto operator<=>(const Timed&) const = default;
  };
  // A due run in its check's place in its owner's lane: priority, due time, id, then the
  // routine run before the one-shots in the order they were added.
  struct Due {
    Priority priority = 0;
    Time at{};
    int64_t id = 0;
    int64_t seq = -1;
    auto operator<=>(const Due&) const = default;
  };
  // Turns are virtual times in seconds: serving a run moves its check's turn on by the check's
  // period and its owner's turn on by the owner's share of one run (one over its routine runs a
  // second at the destination). Whoever has the lowest turn goes next; one that had nothing
  // waiting comes back no earlier than the clock (the turn of the run served last), so nobody
  // saves up turns while idle.
  // A check's first one-shot run since its last routine run (a confirmation, an asked-for run,
  // a first look) goes a step before its check's turn and its owner's, and ahead of the runs
  // its turn ties with: it comes within a run or two rather than a round later. It moves its
  // owner's turn on but not its check's, so the owner's own runs pay for it and the check keeps
  // its place in the owner's round (unless the owner's grace carries it: then it moves neither
  // turn, see dequeue); any further one-shot of the check goes at the check's turn
  // and moves it on, so a check that keeps asking for runs gets no more than its share.
  // Checks whose turns tie go by the priority of their routine runs, then the one served longest
  // ago first (never served before any): in a lane that cannot keep up, checks of one priority
  // come round in the same order each round, however the due times of their routine and
  // one-shot runs fall, so none of them waits much past its share.
  struct CheckTurn {
    double turn = 0;
    bool late = true;  // not an early one-shot
    Priority priority = 0;
    uint64_t served = 0;
    Due head;
    bool operator<(const CheckTurn& o) const {
      return std::tie(turn, late, priority, served, head) <
             std::tie(o.turn, o.late, o.priority, o.served, o.head);
    }
  };
  struct Turn {
    double turn = 0;
    bool late = true;
    Due head;
    int64_t owner = 0;
    auto operator<=>(const Turn&) const = default;
  };
  struct Check {
    std::set<Due> runs;
    double turn = 0;
    double step = 0;        // the check's period when it was charged last
    Priority priority = 0;  // of its routine runs
    uint64_t served = 0;    // the lane's count of runs served when this check was served last
    bool credited = false;  // an early one-shot of it was served since its last routine run
    CheckTurn at;           // its place in the lane's order while it has runs waiting
    CheckTurn place() const;
  };
  // One owner's due runs at one destination, per check, and the checks' turns.
  struct Lane {
    std::unordered_map<int64_t, Check> checks;
    std::set<CheckTurn> order;
    double turn = 0;
    double step = 0;  // the owner's step when it was served last
    double clock = 0;
    uint64_t served = 0;  // runs served from this lane
    double grace = 0;     // early runs it may still take without moving its turn
    Turn at;              // its place in the queue's turns while it has runs waiting
    Turn place(int64_t owner) const;
  };
  // The due runs of one destination ("" for runs without one): a lane per owner, and each busy
  // lane's turn with its first run, lowest first. Lanes stay (with their turns) while the
  // destination has runs waiting; the queue goes with its last run.
  struct Queue {
    std::unordered_map<int64_t, Lane> lanes;
    std::set<Turn> turns;
    double clock = 0;
    double grace = 0;  // early runs its owners may still take without moving their turns
    const Due& head() const { return turns.begin()->head; }
  };
  // The routine demand of one owner's checks at one destination.
  struct Demand {
    int64_t checks = 0;
    double rate = 0;  // runs per second
  };
  using Queues = std::unordered_map<std::string, Queue>;

  static Bucket new_bucket(double rate);
  State* find(int64_t id);
  const State* find(int64_t id) const;
  // Appends a new check's state (taking back a run of it still in flight, see Remove).
  void add(State s);
  // Take the state's runs off the timeline or out of their queue, and put them back on the
  // timeline: every change to a run's time, priority or destination goes through them, and
  // the next Next moves what is due into the queues.
  void unplace_routine(State& s);
  void place_routine(const State& s);
  void unplace_shot(const State& s, OneShot& o);
  void place_shot(const State& s, OneShot& o);
  void unplace(State& s);
  void place(State& s);
  // Gives a known check its new entry and next routine run; now is the caller's moment.
  void reseat(State& s, Entry e, Time next, Time now);
  // Before the routine run moves to `to`: a run that fell due and has waited past the jitter
  // of the ticks is a backlog, and the check keeps owing it from its first due time.
  void carry(State& s, Time now, Time to);
  void owe(State& s, Time now);
  void enqueue(const Due& d, const std::string& bucket, int64_t owner);
  // Takes a run out of its queue; a run `served` moves its check's and its owner's turns on.
  void dequeue(const Due& d, const std::string& bucket, int64_t owner, bool served = false);
  // Counts a check's routine demand in (sign 1) or out (-1) of its owner's at its destination.
  void count(const Entry& e, int sign);
  // How far one run moves the owner's turn at the destination.
  double owner_step(const std::string& bucket, int64_t owner) const;
  // The owner's checks and routine demand at the destination, beside all owners' there; the
  // counts of checks are at least 1.
  struct Share {
    double checks = 0;
    double rate = 0;
    double all_checks = 0;
    double all_rate = 0;
  };
  Share share_at(const std::string& bucket, int64_t owner) const;
  // How many early runs that many seconds of the destination's rate come to (at least 1).
  double grace_for(const std::string& bucket, double seconds) const;
  // Drops what the check's lane remembers of its turn once it has no run waiting there.
  void forget(const State& s);
  // Moves the runs that fell due by now from the timeline into their queues, dropping the
  // routine runs of checks still running and those past the slide limit.
  void drain(Time now);
  double rate_for(const std::string& key) const;
  Bucket* bucket_for(const std::string& key, Time now);
  Bucket* kind_for(const std::string& kind, Time now);
  void release(const std::string& bucket);
  Run take(const Due& d, State& s, Time now);
  // What held the state back as of the latest Next.
  Hold hold_of(const State& s) const;

  mutable std::mutex mu_;
  // Guarded by mu_: bumped by every change, and the last full answer of UpcomingRuns with what
  // it was asked. While nothing changes, a later moment with the same span and limit has the
  // same earliest runs (the horizon only grows past them), so polling clients share one scan.
  uint64_t generation_ = 0;
  struct UpcomingCache {
    uint64_t generation = 0;
    Time now{};
    Duration within{0};
    int limit = 0;
    std::vector<Upcoming> rows;
    bool valid = false;
  };
  mutable UpcomingCache upcoming_;
  // Guarded by mu_: the entries, densely packed, with their index by id.
  std::vector<State> states_;
  std::unordered_map<int64_t, size_t> index_;
  // Guarded by mu_: every run is either on the timeline, until it falls due, or in its
  // destination's queue of due runs, until it is handed out. heads_ holds each queue's first
  // run (the first of the lane whose turn it is), so Next merges the queues in order and a
  // destination that closes for the call drops out whole: a call touches the runs it hands out, not
  // the backlog. queued_routines_ holds the queued routine runs by due time, for the slide limit.
  std::set<Timed> timeline_;
  Queues queues_;
  std::map<Due, Queues::value_type*> heads_;
  std::set<std::pair<Time, int64_t>> queued_routines_;
  // Guarded by mu_: per destination and owner, the routine demand of the owner's checks there.
  std::unordered_map<std::string, std::unordered_map<int64_t, Demand>> demand_;
  // Guarded by mu_: per destination, the routine demand of all its checks.
  std::unordered_map<std::string, Demand> demand_all_;
  Bucket global_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::unordered_map<std::string, Bucket> kinds_;
  std::map<std::string, double> kind_rates_;
  double per_host_ = 0;
  double share_ = 0.5;
  std::unordered_set<std::string> incident_;
  std::unordered_map<std::string, int> in_flight_;
  // Runs in flight whose check was removed: the destination each holds, released by Done or
  // handed back to the check when it is registered again before that.
  std::unordered_map<int64_t, std::string> orphans_;
  int per_dest_ = 4;
  // Guarded by mu_: Next calls so far, and why the latest one stopped before its last
  // candidate (slots or global; none when it looked at every one).
  uint64_t calls_ = 0;
  Hold stop_ = Hold::none;
  // Guarded by mu_: the moment of the latest Next, for moves that are given no moment.
  Time seen_{};
  // Guarded by mu_: the destinations the latest call closed, with why, and those already at
  // their in-flight limit when it began; their queued runs were never looked at one by one.
  std::unordered_map<std::string, Hold> closed_;
  std::unordered_set<std::string> full_;
  Duration max_slide_{0};
  scheduler::Stats stats_;
};

}  // namespace kestrane::scheduler
