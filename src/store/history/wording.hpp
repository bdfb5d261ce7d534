// Texts the system wrote about a target, in the words a scoped reader may read.
//
// A target is shared by every monitor whose declaration comes out the same: two customers
// watching one URL watch one target, and a text written for that target (an event summary, a
// result message) names whichever monitor, site or host the engine described it by. A reader
// outside the whole estate must not learn through it the monitors, sites and hosts it does
// not see, nor who acknowledged the target's incident: TargetWording puts the reader's own
// name for the target where a text names something foreign, and drops the acknowledging
// actor. The global reader reads every text as written.
//
//   auto w = store::TargetWording::For(st, reader, ev.SubjectID);
//   if (w) ev.Summary = w->Rewrite(ev.Summary);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"

namespace kestrane::store {

class Store;

class TargetWording {
 public:
  // What `reader` may read of texts about `target`: the names of the target's monitors
  // (archived ones too), of their sites and of their hosts that the reader does not see,
  // against the reader's own name for the target (the domain of its first monitor's site,
  // else that monitor's host, else the monitor's name; "this check" when it has none).
  static base::Result<TargetWording> For(Store& s, const Scope& reader, std::int64_t target);
  // Wording for texts not about one target: it only drops the acknowledging actor (for a
  // scoped reader).
  static TargetWording None(const Scope& reader);

  // The text with every foreign name replaced by the reader's own, and "the acknowledgement
  // by <actor>" cut to "the acknowledgement". A foreign name counts where it stands as a whole
  // word (not inside a longer name); one the target's key holds as well (the address it
  // watches) is only replaced at the head of the text, where the engine names its subject.
  std::string Rewrite(std::string_view text) const;

 private:
  bool scoped_ = false;
  std::string own_;
  std::string key_;
  std::vector<std::string> foreign_;  // longest first
};

// Event summaries as `reader` may read them: those about a target (or a monitor) in the
// reader's words for that target, the others without an acknowledging actor. A global reader's
// list is left as it is. Looks each target up once; when that look-up fails, nothing tells
// what a text about the target may name, and its summary is withheld (empty).
void WordEvents(Store& s, const Scope& reader, std::vector<Event>& events);

}  // namespace kestrane::store
