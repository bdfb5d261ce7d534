// Packed extras and packed walks: compact, lossless forms of the JSON readings and account
// lists that month files hold row after row.
//
// A packed extra splits a JSON text into a template (every byte except the numbers, with a
// marker where each number stood) and the list of numbers as zigzag varints. Results files keep
// each template once (table `results_tpl`) and the row keeps only the template id and the
// numbers; see results_extra.hpp for that part. A packed walk is one sample's list of accounts
// (id, CPU, memory, processes) as one byte string.
//
// Both forms give back exactly what was packed. Everything here is a pure function without
// state, safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/results/account_fold.hpp"

namespace kestrane::store {

// Template marker bytes: an integer, and a fraction (followed by one byte of decimals, 1..18).
inline constexpr char kTplInt = '\x00';
inline constexpr char kTplFrac = '\x01';

// "packed extra does not fit its template": packed numbers and template disagree.
base::Error ErrPackedExtra();
// "packed walk is malformed".
base::Error ErrPackedWalk();
// Whether e is, or wraps, one of the two errors above (matched on the text's ending).
bool isPackedExtra(const base::Error& e);
bool isPackedWalk(const base::Error& e);

// --- varints (the common base-128 form, least significant group first) ---

void putUvarint(std::string& out, uint64_t v);
// Zigzag: 0, -1, 1, -2, 2 are written as 0, 1, 2, 3, 4.
void putVarint(std::string& out, int64_t v);
// Reads one uvarint at *pos and advances it; nullopt when truncated or longer than 64 bits.
std::optional<uint64_t> readUvarint(std::string_view in, size_t* pos);
std::optional<int64_t> readVarint(std::string_view in, size_t* pos);

// --- packed JSON ---

struct PackedJSON {
  std::string tpl;            // the template: the text with each packed number as a marker
  std::vector<int64_t> nums;  // the numbers in text order
};

// Splits text into template and numbers. nullopt when the text holds a 0x00 or 0x01 byte or
// when no number packs (numbers inside strings never do; 1e5, -0, 007, -0.0 stay as text).
std::optional<PackedJSON> packJSON(std::string_view text);
// The numbers as consecutive zigzag varints.
std::string packNums(const std::vector<int64_t>& nums);
// Rebuilds the text from a template and its packed numbers; ErrPackedExtra when they disagree.
base::Result<std::string> unpackJSON(std::string_view tpl, std::string_view packed);

struct Fraction {
  int64_t value = 0;  // the digits without the point, negated for a negative token
  int decimals = 0;   // 1..18
};
// The fraction form of one number token ("12.50" -> 1250, 2), or nullopt when the token is not
// a plain decimal fraction that prints back exactly.
std::optional<Fraction> plainFraction(std::string_view token);
// The inverse of plainFraction: 1250,2 -> "12.50"; 5,3 -> "0.005"; -5,1 -> "-0.5".
std::string printFraction(int64_t value, int decimals);

// Whether an extra holds DNS views: a JSON object (starting with "{") with a member
// "resolver", "authoritative" or "delegation" whose value is an object. Such extras stay text
// so that SQL JSON functions can reach them.
bool carriesDNSViews(std::string_view text);

// --- packed walks ---

// One account of a walk.
struct walkUser {
  int64_t id = 0;     // the metrics file's `users` row id
  int32_t cpu = 0;    // permille of one core
  int32_t procs = 0;  // process count
  int64_t rss = 0;    // resident memory claim, bytes
  int64_t mem = 0;    // memory as the kernel accounts it, bytes
  bool operator==(const walkUser&) const = default;
};
inline AccountFigures figures(const walkUser& w) { return {w.cpu, w.procs, w.rss, w.mem}; }

// 0x01, then per account: id delta, cpu, rss, mem (whole pages of 4096 bytes written as page
// counts), procs. nullopt when ids descend or a value is negative.
std::optional<std::string> packWalk(const std::vector<walkUser>& accounts);
// The accounts of a packed walk; ErrPackedWalk when it is empty, lacks the 0x01 lead byte or
// has a truncated or overflowing field.
base::Result<std::vector<walkUser>> unpackWalk(std::string_view bytes);

}  // namespace kestrane::store
