// Failure evidence: what the target answered while the check failed, and when it came back,
// kept with the check's open incident. HTTP answers are kept whole (status line, headers,
// body as the check kept it) in one gzip stream; other kinds keep each result's extra object.
#include <zlib.h>

#include <chrono>

#include "checks/http.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

// Logs a failure at most once a minute per message text and counts those in between. The subject
// is not part of the key, so failures of different incidents under "evidence" share one limit.
// Logged at 0 s, with repeats at 10 s and 50 s held back, the next at 60 s is logged with
// held_back 2.
void EngineImpl::cannot(std::string_view msg, base::Attr subject, const base::Error& err) {
  const base::Time now = base::now(Now);
  std::int64_t held = 0;
  {
    std::lock_guard lock(troubleMu_);
    auto it = trouble_.find(msg);
    if (it == trouble_.end()) it = trouble_.emplace(std::string(msg), troubleSaid{}).first;
    troubleSaid& k = it->second;
    // A zero time marks a message not yet logged. The test now >= k.at lets a line through after
    // the clock was set back; without it the message would stay silent until the clock caught up.
    if (!base::is_zero(k.at) && now >= k.at && now - k.at < 1min) {
      ++k.held;
      return;
    }
    k.at = now;
    // Takes the count and resets it in one step under the lock; the logging itself happens after
    // the lock is released.
    held = std::exchange(k.held, 0);
  }
  if (held == 0) {
    log_.error(msg, {std::move(subject), base::Attr("err", err)});
  } else {
    log_.error(msg, {std::move(subject), base::Attr("err", err), base::Attr("held_back", held)});
  }
}

// The blank line is written even without headers, so the body starts after the first empty line
// either way.
std::string answerText(const checks::HTTPOutcome& o) {
  std::string text = "HTTP " + std::to_string(o.Result.HTTPStatus) + "\n";
  if (o.Headers) {
    for (const auto& [name, value] : *o.Headers) {
      text += name;
      text += ": ";
      text += value;
      text += '\n';
    }
  }
  text += '\n';
  text += o.Body;
  return text;
}

std::optional<std::string> gzipped(std::string_view bytes) {
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  std::string out;
  // deflateBound gives the worst case for this stream's settings, so a single deflate call with
  // Z_FINISH has room to end the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  // Any other code means an unfinished stream, which is not handed out. deflateEnd has already
  // run, so zlib's state is freed on both paths.
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

void EngineImpl::keepEvidence(planned& c, const std::vector<checks::Result>& results,
                              const std::vector<checks::HTTPOutcome>& outcomes, base::Time now,
                              bool recovery) {
  if (c.Incident == 0) return;
  // Until the incident is confirmed each failing run may leave evidence; afterwards at most one
  // run per 60 s does. A recovery is not held to this, so the answer that ended the failure is
  // kept.
  if (!recovery && c.confirmedNow && now - c.lastEvidence < 60s) return;

  auto keep = [&](store::Evidence& e) {
    if (auto r = store::AddEvidence(st_, e); !r) {
      cannot("evidence", base::Attr("incident", c.Incident), r.error());
    }
  };
  const std::string suffix = recovery ? "-recovered" : "";

  // An outcome without headers came from no answer at all (a refused connection, say).
  bool answered = false;
  for (const auto& o : outcomes) answered = answered || o.Headers.has_value();
  // One answer with headers settles the form for the whole run: only HTTP answers are kept then,
  // and the extra objects serve when there was none.
  if (answered) {
    for (const auto& o : outcomes) {
      if (!o.Headers || o.Result.Pair == "warm") continue;
      // During a failure only the failing answers matter; on recovery the good ones are wanted, so
      // any status passes.
      if (!recovery && o.Result.Status != "down" && o.Result.Status != "maintenance") continue;
      const std::string text = answerText(o);
      auto blob = gzipped(text);
      if (!blob) {
        cannot("evidence", base::Attr("incident", c.Incident),
               base::Error::msg("the answer could not be compressed"));
        continue;
      }
      store::Evidence e;
      e.Incident = c.Incident;
      e.ResultTS = o.Result.TS;
      e.Family = o.Result.Family;
      e.Kind = "http" + suffix;
      e.Encoding = "gzip";
      // The length before compression, not that of the blob.
      e.Size = static_cast<std::int64_t>(text.size());
      e.Blob.assign(blob->begin(), blob->end());
      keep(e);
    }
  } else {
    for (const auto& r : results) {
      if (r.Extra.empty() || (!recovery && r.Status != "down")) continue;
      store::Evidence e;
      e.Incident = c.Incident;
      e.ResultTS = r.TS;
      e.Family = r.Family;
      // A recovered "dns" check is stored as "dns-recovered", which tells it from evidence of the
      // failure.
      e.Kind = c.TargetRow.Kind + suffix;
      e.Encoding = "none";
      e.Size = static_cast<std::int64_t>(r.Extra.size());
      e.Blob.assign(r.Extra.begin(), r.Extra.end());
      keep(e);
    }
  }
  // Set even if no row was written, so the 60 s count from this run.
  c.lastEvidence = now;
}

}  // namespace kestrane::engine
