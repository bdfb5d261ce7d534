/*
 * Judges the monitoring service itself from readings its caller has already taken, so nothing here
 * measures or reads a clock. Both checks write Extra before they judge, so the figures travel with
 * the result whichever return is taken. Conditions that rule out ordinary judging come next and
 * may return early; once Self has a CPU window, it carries lost results on as the first alert
 * instead. The remaining measures go through one Lines, which collects alert and warning lines and
 * hands them to judge_lines at the end.
 */
#include "checks/self.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text.hpp"
#include "checks/checks.hpp"
#include "checks/key.hpp"

namespace kestrane::checks {

namespace {

// A share to three decimals, halves up.
double rounded(double share) { return std::floor(share * 1000 + 0.5) / 1000; }

// A whole of zero or less gives 0, so a machine whose memory size is unknown has a memory share of
// 0 and crosses no level, since the levels are above 0.
double ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

std::string whole_percent(double share) { return fmt::format("{:.0f}%", share * 100); }

// Alert and warning lines of the measures judged so far.
struct Lines {
  std::vector<std::string> alerts, warnings;

  // A measure at or above its alert level adds an alert line, else at or above its warning
  // level a warning line; line(level) words it.
  template <class F>
  void at_or_above(double value, double alert, double warning, F&& line) {
    // The alert level is tested first, so one measure adds at most one line: a CPU share of 0.6
    // against 0.5 and 0.25 adds an alert and no warning. The level that was crossed is passed on
    // for the wording.
    if (value >= alert) {
      alerts.push_back(line(alert));
    } else if (value >= warning) {
      warnings.push_back(line(warning));
    }
  }

  void judge(Result& r) const { judge_lines(r, alerts, warnings); }
};

// The words for writes the full disk refuses, with the space as it was read now.
std::string spaceRefused(base::Time since, const selfstat::StorageReading& s,
                         std::string_view dir) {
  return fmt::format("{}: writes refused since {}; {} free on {}", kSpaceRefusedWords,
                     base::rfc3339(since), bytesHuman(s.FreeBytes), dir);
}

}  // namespace

std::string SelfParams::Key() const {
  // The key takes the raw fields, not the defaults behind cpu_warn() and its like, so a field left
  // at 0 and one set to the default judge alike under different keys.
  return "self:" + KeyWriter()
                       .real("cpu_warn", CPUWarn)
                       .real("cpu_crit", CPUCrit)
                       .real("mem_warn", MemWarn)
                       .real("mem_crit", MemCrit)
                       .real("fd_warn", FDWarn)
                       .real("fd_crit", FDCrit)
                       .num("goroutine_warn", GoroutineWarn)
                       .num("goroutine_crit", GoroutineCrit)
                       .done();
}

std::string StorageParams::Key() const {
  return "storage:" + KeyWriter()
                          .real("free_warn", FreeWarn)
                          .real("free_crit", FreeCrit)
                          .real("write_warn_ms", WriteWarnMs)
                          .real("write_crit_ms", WriteCritMs)
                          .done();
}

std::string bytesHuman(int64_t bytes) {
  const auto b = static_cast<double>(bytes);
  // The unit is chosen before rounding, so 1048575 bytes, one short of the MB step, come out as
  // "1024 kB". A negative count fails every test and is printed in bytes.
  if (bytes >= int64_t{1} << 40) return fmt::format("{:.1f} TB", b / std::pow(2.0, 40));
  if (bytes >= int64_t{1} << 30) return fmt::format("{:.1f} GB", b / std::pow(2.0, 30));
  if (bytes >= int64_t{1} << 20) return fmt::format("{:.0f} MB", b / std::pow(2.0, 20));
  if (bytes >= 1024) return fmt::format("{:.0f} kB", b / 1024);
  return fmt::format("{} B", bytes);
}

Result Self(const SelfParams& p, const SelfInput& in, base::Time now) {
  Result r;
  r.TS = now;
  // CPU counts thousandths of one core: 1500 on 4 cores is 1.5 / 4 = 0.375, a warning at the
  // default levels. A core count below 1 gives 0.
  const double cpu_share =
      in.CPUs < 1 ? 0 : static_cast<double>(in.CPU) / 1000 / static_cast<double>(in.CPUs);
  const double mem_share = ratio(static_cast<double>(in.RSS), static_cast<double>(in.MemTotal));
  const double fd_share =
      in.FDLimit < 1 ? 0 : static_cast<double>(in.FDs) / static_cast<double>(in.FDLimit);

  // Sorted by name, so the object's keys come out in lexical order; a kind listed twice keeps its
  // last entry, while file sizes further down are added up.
  std::map<std::string, std::string> kinds;
  for (const auto& k : in.Kinds) {
    kinds[k.Kind] =
        "{\"runs\":" + std::to_string(k.Runs) + ",\"wall_ms\":" + json_number(k.WallMs) + "}";
  }
  std::string kinds_json = "{", files_json = "{";
  for (const auto& [kind, v] : kinds) {
    if (kinds_json.size() > 1) kinds_json += ",";
    kinds_json += json_string(kind) + ":" + v;
  }
  std::map<std::string, int64_t> files;
  int64_t db_bytes = 0;
  for (const auto& f : in.Files) {
    // A field name is charted only when made of 0-9, a-z and "_": "kestrane.db" is written
    // "kestrane_db", the name the console reads.
    std::string field = f.Name;
    std::replace(field.begin(), field.end(), '.', '_');
    // Names that differ only in dots and underscores share a field, so their sizes are added and
    // the fields still sum to db_bytes.
    files[field] += f.Bytes;
    db_bytes += f.Bytes;
  }
  for (const auto& [name, bytes] : files) {
    if (files_json.size() > 1) files_json += ",";
    files_json += json_string(name) + ":" + std::to_string(bytes);
  }

  ExtraWriter e;
  e.set("cpu_permille", std::to_string(in.CPU));
  e.set("cpu_cores", std::to_string(in.CPUs));
  // Rounding is for the written reading only; the levels are tested against the exact share.
  // 0.4996 is written as 0.5 yet stays under a level of 0.5.
  e.set("cpu_share", json_number(rounded(cpu_share)));
  e.set("rss", std::to_string(in.RSS));
  e.set("mem_total", std::to_string(in.MemTotal));
  e.set("mem_share", json_number(rounded(mem_share)));
  e.set("heap_alloc", std::to_string(in.HeapAlloc));
  e.set("heap_sys", std::to_string(in.HeapSys));
  e.set("gc_pause_ms", json_number(rounded(in.GCPauseMs)));
  e.set("goroutines", std::to_string(in.Tasks));
  e.set("threads", std::to_string(in.Threads));
  e.set("fds", std::to_string(in.FDs));
  e.set("fds_max", std::to_string(in.FDLimit));
  e.set("fd_share", json_number(rounded(fd_share)));
  e.set("uptime_s",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(in.Uptime).count()));
  e.set("slide_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(in.Slide).count()));
  e.set("skipped", std::to_string(in.Skipped));
  e.set("postponed", std::to_string(in.Postponed));
  e.set("queue", std::to_string(in.Queue));
  e.set("kinds", kinds_json + "}");
  e.set("files", files_json + "}");
  e.set("db_bytes", std::to_string(db_bytes));
  // Goes in as raw JSON, so the caller must hand over a valid value; an empty text becomes null
  // because a key without a value would spoil the object.
  e.set("fleet", in.Fleet.empty() ? "null" : in.Fleet);
  r.Extra = e.text();

  // Results that are not kept are judged without a CPU window: they are lost either way.
  std::string unstored;
  if (!base::is_zero(in.SpaceRefused)) unstored = spaceRefused(in.SpaceRefused, in.Space, in.Dir);
  if (in.Unstored > 0) {
    if (!unstored.empty()) unstored += "; ";
    unstored += fmt::format("results not stored: {}; {} {} lost",
                            in.UnstoredCause.empty() ? "the store refused them" : in.UnstoredCause,
                            in.Unstored, in.Unstored == 1 ? "run" : "runs");
    if (!in.UnstoredFile.empty()) unstored += " in " + in.UnstoredFile;
    if (in.UnstoredOthers > 0) {
      unstored += fmt::format(" ({} more {} refusing rows)", in.UnstoredOthers,
                              in.UnstoredOthers == 1 ? "file" : "files");
    }
  }
  if (!in.HistoryTrouble.empty()) {
    if (!unstored.empty()) unstored += "; ";
    unstored += "history not kept: " + in.HistoryTrouble;
  }
  // Without a window the CPU figure can't be judged, and the other measures are not judged either:
  // the result is down when results or history are being lost and unknown otherwise.
  if (!in.HasWindow) {
    if (!unstored.empty()) {
      r.Status = "down";
      r.Error = unstored;
      return r;
    }
    r.Status = "unknown";
    r.ErrorClass = "protocol";
    r.Error = "the first reading has no window behind it";
    return r;
  }
  r.Status = "ok";
  Lines lines;
  if (!unstored.empty()) lines.alerts.push_back(unstored);
  lines.at_or_above(cpu_share, p.cpu_crit(), p.cpu_warn(), [&](double level) {
    return fmt::format("{} of the machine's CPU, past {:.0f}%", whole_percent(cpu_share),
                       level * 100);
  });
  lines.at_or_above(mem_share, p.mem_crit(), p.mem_warn(), [&](double level) {
    return fmt::format("{} of the machine's memory, past {:.0f}%", whole_percent(mem_share),
                       level * 100);
  });
  lines.at_or_above(fd_share, p.fd_crit(), p.fd_warn(), [&](double level) {
    return fmt::format("{} of {} file descriptors, past {:.0f}%", in.FDs, in.FDLimit, level * 100);
  });
  lines.at_or_above(static_cast<double>(in.Tasks), static_cast<double>(p.goroutine_crit()),
                    static_cast<double>(p.goroutine_warn()), [&](double level) {
                      return fmt::format("{} goroutines, past {:.0f}", in.Tasks, level);
                    });
  const auto seconds = [](base::Duration d) { return std::chrono::duration<double>(d).count(); };
  // Compared as seconds in a double, since at_or_above takes plain numbers; the level is turned
  // back into a duration for the words. A lag of 90 s passes the 60 s warning but not the 300 s
  // alert.
  lines.at_or_above(seconds(in.Lag), seconds(kLagCrit), seconds(kLagWarn), [&](double level) {
    const auto whole = [](auto d) { return std::chrono::round<std::chrono::seconds>(d); };
    return fmt::format("checks run {} late with {} waiting, past {}",
                       base::duration_text(whole(in.Lag)), in.Waiting,
                       base::duration_text(whole(std::chrono::duration<double>(level))));
  });
  lines.judge(r);
  return r;
}

Result Storage(const StorageParams& p, const StorageInput& in, base::Time now) {
  Result r;
  r.TS = now;
  const selfstat::StorageReading& s = in.Reading;
  ExtraWriter e;
  e.set("dir", json_string(in.Dir));
  e.set("bytes", std::to_string(s.DirBytes));
  e.set("free_bytes", std::to_string(s.FreeBytes));
  e.set("total_bytes", std::to_string(s.TotalBytes));
  e.set("free_ratio", json_number(rounded(s.FreeShare)));
  e.set("write_ms", json_number(rounded(s.WriteMs)));
  r.Extra = e.text();
  r.Status = "ok";
  if (!base::is_zero(in.SpaceRefused)) {
    r.Status = "down";
    r.ErrorClass = "protocol";
    r.Error = spaceRefused(in.SpaceRefused, s, in.Dir);
    if (!s.Err.empty()) r.Error += "; " + s.Err;
    return r;
  }
  if (!s.Err.empty()) {
    r.Status = "down";
    r.ErrorClass = "protocol";
    r.Error = s.Err;
    return r;
  }
  // Must come before the levels: with no size known, a free share of 0 would lie under the 0.05
  // default and be called down.
  if (s.TotalBytes <= 0) {
    r.Status = "unknown";
    r.ErrorClass = "protocol";
    r.Error = "the filesystem said nothing about its size";
    return r;
  }
  Lines lines;
  // Free space is judged from below: a share at or under a level crosses it.
  lines.at_or_above(-s.FreeShare, -p.free_crit(), -p.free_warn(), [&](double level) {
    // The signs are turned so that at_or_above can test from below: with the defaults, 0.04 free
    // gives -0.04 >= -0.05, an alert, while 0.10 free passes only -0.15, a warning. The level
    // arrives negative and is turned back here.
    return fmt::format("{} free on {}, under {:.0f}%", bytesHuman(s.FreeBytes), in.Dir,
                       -level * 100);
  });
  lines.at_or_above(s.WriteMs, p.write_crit_ms(), p.write_warn_ms(), [&](double level) {
    return fmt::format("a synced write took {:.0f} ms, past {:.0f} ms", s.WriteMs, level);
  });
  lines.judge(r);
  return r;
}

}  // namespace kestrane::checks
