/*
 * Turns JSON parameter texts into the checks' typed records, and a finished result back into one
 * JSON object. Each decoder makes a default record, builds a table from key to setter over that
 * record's fields, and passes the table with the text to the shared decode. The setters write into
 * the local record while the text is read, so the record leaves the function only after decode
 * succeeds; on an error the partly filled record is dropped. ResultJSON fills an ordered object,
 * dumps it, and then splices the Extra text into the dumped string. Nothing is kept between calls.
 */
#include "checks/codec.hpp"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "checks/host_readings.hpp"
#include "checks/param_fields.hpp"
#include "checks/self.hpp"

namespace kestrane::checks {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

using namespace fields;

}  // namespace

base::Result<HTTPParams> DecodeHTTPParams(std::string_view text_in) {
  HTTPParams p;
  // The setters refer to fields of p, so the table must not outlive it. Each key is written twice,
  // once for the lookup and once as the name for error texts; the two have to stay equal or an
  // error would name the wrong key.
  std::map<std::string, Setter> fields = {
      {"url", text("url", p.URL)},
      {"method", text("method", p.Method)},
      {"headers",
       [&p](const json& v) -> base::Result<void> {
         if (!v.is_object()) return bad("headers", "an object of texts");
         for (const auto& [k, item] : v.items()) {
           // One value that is not a text refuses the whole parameter record: with {"a":"1","b":2}
           // the entry a is already stored when b fails, but the caller then gets the error and
           // never sees p.
           if (!item.is_string()) return bad("headers", "an object of texts");
           p.Headers[k] = item.get<std::string>();
         }
         return {};
       }},
      {"body", text("body", p.Body)},
      {"status", text("status", p.Status)},
      {"follow", integer("follow", p.Follow)},
      {"keyword", text("keyword", p.Keyword)},
      {"forbidden", text("forbidden", p.Forbidden)},
      {"json_path", text("json_path", p.JSONPath)},
      {"json_value", text("json_value", p.JSONValue)},
      {"min_size", integer("min_size", p.MinSize)},
      {"max_size", integer("max_size", p.MaxSize)},
      {"insecure", flag("insecure", p.Insecure)},
      {"family", integer("family", p.Family)},
      {"paired", flag("paired", p.Paired)},
  };
  // A successful decode carries no value, because the setters have already filled p; its error is
  // wrapped again to fit this function's own result type.
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

// The three day limits are stored as they come; they are not compared with one another here.
base::Result<TLSParams> DecodeTLSParams(std::string_view text_in) {
  TLSParams p;
  std::map<std::string, Setter> fields = {
      {"host", text("host", p.Host)},
      {"port", integer("port", p.Port)},
      {"family", integer("family", p.Family)},
      {"notice_days", integer("notice_days", p.NoticeDays)},
      {"alert_days", integer("alert_days", p.AlertDays)},
      {"warn_days", integer("warn_days", p.WarnDays)},
      {"starttls", text("starttls", p.StartTLS)},
  };
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

base::Result<DiskParams> DecodeDiskParams(std::string_view text_in) {
  DiskParams p;
  std::map<std::string, Setter> fields = {
      {"host", text("host", p.Host)},
      {"warn", integer("warn", p.Warn)},
      {"crit", integer("crit", p.Crit)},
      {"ignore", texts("ignore", p.Ignore)},
      {"min_bytes", integer("min_bytes", p.MinBytes)},
  };
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

// The limits go through real, not integer as in the disk and temperature records, so a load such
// as 1.5 can be given.
base::Result<LoadParams> DecodeLoadParams(std::string_view text_in) {
  LoadParams p;
  std::map<std::string, Setter> fields = {{"host", text("host", p.Host)},
                                          {"warn", real("warn", p.Warn)},
                                          {"crit", real("crit", p.Crit)}};
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

base::Result<RAIDParams> DecodeRAIDParams(std::string_view text_in) {
  RAIDParams p;
  std::map<std::string, Setter> fields = {{"host", text("host", p.Host)},
                                          {"ignore", texts("ignore", p.Ignore)}};
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

base::Result<SMARTParams> DecodeSMARTParams(std::string_view text_in) {
  SMARTParams p;
  std::map<std::string, Setter> fields = {{"host", text("host", p.Host)},
                                          {"ignore", texts("ignore", p.Ignore)}};
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

base::Result<TempParams> DecodeTempParams(std::string_view text_in) {
  TempParams p;
  std::map<std::string, Setter> fields = {
      {"host", text("host", p.Host)},
      {"sensor", text("sensor", p.Sensor)},
      {"warn", integer("warn", p.Warn)},
      {"crit", integer("crit", p.Crit)},
  };
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

base::Result<UptimeParams> DecodeUptimeParams(std::string_view text_in) {
  UptimeParams p;
  std::map<std::string, Setter> fields = {
      {"host", text("host", p.Host)},
      {"max_days", integer("max_days", p.MaxDays)},
      {"never_mind_age", flag("never_mind_age", p.NeverMindAge)},
      {"reboot", flag("reboot", p.Reboot)},
  };
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

// The CPU, memory and descriptor limits are real numbers, while the goroutine limits are whole
// counts.
base::Result<SelfParams> DecodeSelfParams(std::string_view text_in) {
  SelfParams p;
  std::map<std::string, Setter> fields = {
      {"cpu_warn", real("cpu_warn", p.CPUWarn)},
      {"cpu_crit", real("cpu_crit", p.CPUCrit)},
      {"mem_warn", real("mem_warn", p.MemWarn)},
      {"mem_crit", real("mem_crit", p.MemCrit)},
      {"fd_warn", real("fd_warn", p.FDWarn)},
      {"fd_crit", real("fd_crit", p.FDCrit)},
      {"goroutine_warn", integer("goroutine_warn", p.GoroutineWarn)},
      {"goroutine_crit", integer("goroutine_crit", p.GoroutineCrit)},
  };
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

base::Result<StorageParams> DecodeStorageParams(std::string_view text_in) {
  StorageParams p;
  std::map<std::string, Setter> fields = {
      {"free_warn", real("free_warn", p.FreeWarn)},
      {"free_crit", real("free_crit", p.FreeCrit)},
      {"write_warn_ms", real("write_warn_ms", p.WriteWarnMs)},
      {"write_crit_ms", real("write_crit_ms", p.WriteCritMs)},
  };
  if (auto r = decode(text_in, fields); !r) return std::unexpected(r.error());
  return p;
}

std::string ResultJSON(const Result& r) {
  ojson j;
  j["target"] = r.Target;
  j["ts"] = base::rfc3339(r.TS, true);
  j["family"] = r.Family;
  j["pair"] = r.Pair;
  // Zero stands for "not set" in the optional numbers, so a reader of the JSON has to take a
  // missing key as zero.
  if (r.Probe) j["probe"] = r.Probe;
  if (r.PairID) j["pair_id"] = r.PairID;
  j["status"] = r.Status;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Writes the bare tick count, so 1.5 ms in nanoseconds becomes 1500000. A phase that took
  // exactly zero cannot be told from one that was not measured, as both are left out.
  auto dur = [&](const char* key, base::Duration d) {
    if (d.count() != 0) j[key] = d.count();
  };
  str("signature", r.Signature);
  str("error_class", r.ErrorClass);
  str("error", r.Error);
  dur("rtt", r.RTT);
  dur("t_dns", r.DNS);
  dur("t_connect", r.Connect);
  dur("t_tls", r.TLS);
  dur("t_ttfb", r.TTFB);
  dur("t_wait", r.Wait);
  dur("t_download", r.Download);
  dur("t_total", r.Total);
  if (r.HTTPStatus) j["http_status"] = r.HTTPStatus;
  if (r.Size) j["size"] = r.Size;
  str("final_url", r.FinalURL);
  if (r.Redirects) j["redirects"] = r.Redirects;
  str("tls_version", r.TLSVersion);
  str("cipher", r.Cipher);
  str("cdn", r.CDN);
  str("address", r.Address);
  // An indent of -1 gives compact output, and UTF-8 is kept instead of being escaped. The replace
  // handler matters because error texts may hold broken UTF-8: the default handler would throw,
  // this one puts a replacement character there.
  std::string out = j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  // Extra is written by the checks; a record that does not hold JSON there (a damaged row) is
  // written without it rather than failing the whole record. It goes in as its text, checked
  // but never built: an extra may carry an agent's thousand readings, and an ordered object
  // takes each key in a time that grows with the keys before it.
  if (!r.Extra.empty() && base::json_depth(r.Extra) <= base::kMaxJSONDepth &&
      nlohmann::json::accept(r.Extra)) {
    // Removes the closing brace to make room for one more member. The leading comma is right in
    // every case, since target, ts and other keys are written unconditionally and the object is
    // never empty: {…,"status":"up"} becomes {…,"status":"up","extra":{"n":1}}.
    out.pop_back();
    out += ",\"extra\":";
    out += base::trim(r.Extra);
    out += '}';
  }
  return out;
}

}  // namespace kestrane::checks
