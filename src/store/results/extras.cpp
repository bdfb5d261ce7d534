/*
 * Turns JSON text and account lists into short byte strings and rebuilds them, with unsigned
 * varints beneath both forms. For JSON, packJSON yields template and numbers, packNums encodes the
 * numbers, and unpackJSON walks the template, reading one varint per marker. Walks need no
 * template: packWalk and unpackWalk agree on a fixed field order instead. Readers share a position
 * that moves forward through the input, so fields must be read in exactly the order they were
 * written. Input that cannot be packed gives nullopt, while packed bytes that do not decode give
 * one of the two errors.
 */
#include "store/results/extras.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace kestrane::store {

namespace {

// isPackedExtra recognises the error by this very text, so the message must stay at the end when
// context is added, and neither text may become an ending of the other.
constexpr std::string_view kPackedExtraText = "packed extra does not fit its template";
constexpr std::string_view kPackedWalkText = "packed walk is malformed";
constexpr uint64_t kPage = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberByte(char c) {
  return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The token as an int64 when it prints back exactly (so "007", "-0", "+5" are not integers).
std::optional<int64_t> exactInteger(std::string_view token) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  if (std::to_string(v) != token) return std::nullopt;
  return v;
}

// A byte count by the memory rule: whole pages as (pages << 1), anything else as (v << 1) | 1.
void putPages(std::string& out, uint64_t v) {
  // The low bit tells readPages which form follows: 8192 is two pages and is written as 4, while
  // 5000 is written as 10001. Shifting loses nothing because packWalk refuses negative values,
  // which leaves the top bit clear.
  if (v % kPage == 0) {
    putUvarint(out, (v / kPage) << 1);
  } else {
    putUvarint(out, (v << 1) | 1);
  }
}

std::optional<int64_t> readPages(std::string_view in, size_t* pos) {
  auto v = readUvarint(in, pos);
  if (!v) return std::nullopt;
  uint64_t n = *v >> 1;
  if ((*v & 1) == 0) {
    // Checked before multiplying, since a huge page count would otherwise wrap around and pass as
    // a small byte count.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kPage) return std::nullopt;
    n *= kPage;
  }
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<int32_t> readInt32(std::string_view in, size_t* pos) {
  auto v = readUvarint(in, pos);
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(*v);
}

}  // namespace

base::Error ErrPackedExtra() { return base::Error::msg(std::string(kPackedExtraText)); }
base::Error ErrPackedWalk() { return base::Error::msg(std::string(kPackedWalkText)); }
bool isPackedExtra(const base::Error& e) { return base::ends_with(e.message(), kPackedExtraText); }
bool isPackedWalk(const base::Error& e) { return base::ends_with(e.message(), kPackedWalkText); }

void putUvarint(std::string& out, uint64_t v) {
  // Seven bits go out per byte, and the high bit says that more follow: 300 becomes 0xAC 0x02.
  // Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putVarint(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) << 1;
  // Flipping all bits after the shift leaves the sign in the lowest bit, so small negatives stay
  // short: -2 shifts to ...FC and flips to 3.
  if (v < 0) u = ~u;
  putUvarint(out, u);
}

std::optional<uint64_t> readUvarint(std::string_view in, size_t* pos) {
  uint64_t v = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (*pos >= in.size()) return std::nullopt;
    auto b = static_cast<uint8_t>(in[*pos]);
    ++*pos;
    if (b < 0x80) {
      // Nine bytes already supply 63 bits, so the tenth can add only a single one.
      if (i == 9 && b > 1) return std::nullopt;  // more than 64 bits
      return v | (static_cast<uint64_t>(b) << shift);
    }
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return std::nullopt;
}

std::optional<int64_t> readVarint(std::string_view in, size_t* pos) {
  auto u = readUvarint(in, pos);
  if (!u) return std::nullopt;
  uint64_t x = *u >> 1;
  // Undoes the flip in putVarint: 3 halves to 1, and inverting that gives -2.
  if (*u & 1) x = ~x;
  return static_cast<int64_t>(x);
}

std::optional<Fraction> plainFraction(std::string_view token) {
  bool negative = false;
  if (!token.empty() && token.front() == '-') {
    negative = true;
    token.remove_prefix(1);
  }
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view whole = token.substr(0, dot);
  std::string_view frac = token.substr(dot + 1);
  // The limit of 18 decimals matches what unpackJSON accepts from a template.
  if (whole.empty() || frac.empty() || frac.size() > 18) return std::nullopt;
  // A token such as "00.5" would print back as "0.5", so it is refused.
  if (whole.size() > 1 && whole.front() == '0') return std::nullopt;
  std::string digits;
  digits.reserve(whole.size() + frac.size());
  digits.append(whole).append(frac);
  // Refuses exponents, a second point and a second minus sign; from_chars alone would accept a
  // leading minus here.
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative && v == 0) return std::nullopt;  // "-0.0" would lose its sign
  return Fraction{negative ? -v : v, static_cast<int>(frac.size())};
}

std::string printFraction(int64_t value, int decimals) {
  // The magnitude in unsigned arithmetic, so the lowest int64 prints too.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  auto d = static_cast<size_t>(decimals < 0 ? 0 : decimals);
  // Pads so that at least one digit stands before the point: 5 with 3 decimals becomes "0005",
  // then "0.005".
  if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
  digits.insert(digits.size() - d, 1, '.');
  if (value < 0) digits.insert(0, 1, '-');
  return digits;
}

std::optional<PackedJSON> packJSON(std::string_view text) {
  // These bytes in the source text would be taken for markers when the text is rebuilt.
  if (text.find(kTplInt) != std::string_view::npos ||
      text.find(kTplFrac) != std::string_view::npos) {
    return std::nullopt;
  }
  PackedJSON out;
  out.tpl.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (in_string) {
      out.tpl.push_back(c);
      // Tracks backslashes so that an escaped quote does not end the string, which would expose
      // the digits after it to packing.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.tpl.push_back(c);
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      out.tpl.push_back(c);
      ++i;
      continue;
    }
    // Takes the longest run of number characters, so 1e5 is judged as one token and not split into
    // 1 and a rest.
    size_t end = i + 1;
    while (end < text.size() && isNumberByte(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    i = end;
    if (auto v = exactInteger(token)) {
      out.tpl.push_back(kTplInt);
      out.nums.push_back(*v);
    } else if (auto f = plainFraction(token)) {
      out.tpl.push_back(kTplFrac);
      out.tpl.push_back(static_cast<char>(f->decimals));
      out.nums.push_back(f->value);
    } else {
      out.tpl.append(token);
    }
  }
  // Without numbers there is nothing to split off; writeCarried, for one, then keeps the value as
  // text.
  if (out.nums.empty()) return std::nullopt;
  return out;
}

std::string packNums(const std::vector<int64_t>& nums) {
  std::string out;
  out.reserve(nums.size() * 2);
  for (int64_t n : nums) putVarint(out, n);
  return out;
}

base::Result<std::string> unpackJSON(std::string_view tpl, std::string_view packed) {
  std::string out;
  out.reserve(tpl.size() + packed.size() * 3);
  size_t pos = 0;
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c == kTplInt) {
      auto v = readVarint(packed, &pos);
      if (!v) return base::fail(ErrPackedExtra());
      out.append(std::to_string(*v));
    } else if (c == kTplFrac) {
      if (i + 1 >= tpl.size()) return base::fail(ErrPackedExtra());
      auto v = readVarint(packed, &pos);
      if (!v) return base::fail(ErrPackedExtra());
      // Stepping over the decimals byte here keeps it from being read as a marker: one decimal is
      // stored as 0x01, the same byte as kTplFrac.
      int decimals = static_cast<uint8_t>(tpl[++i]);
      if (decimals < 1 || decimals > 18) return base::fail(ErrPackedExtra());
      out.append(printFraction(*v, decimals));
    } else {
      out.push_back(c);
    }
  }
  // Numbers left over mean that the template belongs to another text, even though each marker
  // found a value.
  if (pos != packed.size()) return base::fail(ErrPackedExtra());
  return out;
}

bool carriesDNSViews(std::string_view text) {
  // Spares other texts the parse; leading whitespace also counts as not an object.
  if (text.empty() || text.front() != '{') return false;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A text that fails to parse yields a discarded value, which is no object, so broken JSON ends
  // here as well.
  if (!doc.is_object()) return false;
  for (const char* key : {"resolver", "authoritative", "delegation"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_object()) return true;
  }
  return false;
}

std::optional<std::string> packWalk(const std::vector<walkUser>& accounts) {
  // The lead byte is written even for an empty list, which therefore unpacks to an empty list and
  // not to an error.
  std::string out(1, '\x01');
  int64_t prev = 0;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const walkUser& a = accounts[i];
    // Equal ids are allowed and give a delta of 0. The first id is exempt because it is stored as
    // its difference from zero.
    if (i > 0 && a.id < prev) return std::nullopt;
    if (a.cpu < 0 || a.procs < 0 || a.rss < 0 || a.mem < 0) return std::nullopt;
    // Subtracting as unsigned keeps the gap between distant ids defined: ids 1000 and 1003 are
    // stored as 1000 and 3.
    putUvarint(out, static_cast<uint64_t>(a.id) - static_cast<uint64_t>(prev));
    putUvarint(out, static_cast<uint64_t>(a.cpu));
    putPages(out, static_cast<uint64_t>(a.rss));
    putPages(out, static_cast<uint64_t>(a.mem));
    putUvarint(out, static_cast<uint64_t>(a.procs));
    prev = a.id;
  }
  return out;
}

base::Result<std::vector<walkUser>> unpackWalk(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '\x01') return base::fail(ErrPackedWalk());
  std::vector<walkUser> out;
  size_t pos = 1;
  uint64_t prev = 0;
  // Accounts carry no count, so the walk ends where the bytes do, and a cut inside an account
  // fails in one of the reads.
  while (pos < bytes.size()) {
    auto delta = readUvarint(bytes, &pos);
    if (!delta) return base::fail(ErrPackedWalk());
    auto cpu = readInt32(bytes, &pos);
    if (!cpu) return base::fail(ErrPackedWalk());
    auto rss = readPages(bytes, &pos);
    if (!rss) return base::fail(ErrPackedWalk());
    auto mem = readPages(bytes, &pos);
    if (!mem) return base::fail(ErrPackedWalk());
    auto procs = readInt32(bytes, &pos);
    if (!procs) return base::fail(ErrPackedWalk());
    prev += *delta;
    // walkUser declares procs before rss, unlike the packed order, so the arguments are rearranged
    // here.
    out.push_back(walkUser{static_cast<int64_t>(prev), *cpu, *procs, *rss, *mem});
  }
  return out;
}

}  // namespace kestrane::store
