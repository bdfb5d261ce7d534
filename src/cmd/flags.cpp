/*
 * Declares typed command-line flags, parses them and prints their help. Each *_flag method
 * registers a flag and returns a pointer to a value owned by the FlagSet, which holds the default
 * until parsing overwrites it, so the set must outlive those pointers. parse_leading does the
 * actual parsing and stops at the first word that is not a flag. The free function parse lets
 * flags stand anywhere by sorting flags from positionals first and handing the flags to
 * parse_leading. Help travels as an error that is_help recognises.
 */
#include "cmd/flags.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "base/text.hpp"
#include "config/values.hpp"

namespace kestrane::cmd {

namespace {

// is_help compares messages with this text, so every place that reports a help request has to use
// this constant.
constexpr std::string_view kHelp = "flag: help requested";

// Integers as the classic flag reader takes them: an optional sign, then decimal, or "0x",
// "0o", "0b" and a leading "0" (octal) prefixes. "parse error" or "value out of range".
base::Result<int64_t> parse_integer(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test keeps a lone "0" as decimal zero. "0x1f" is read in base 16 as 31, and "017"
  // in base 8 as 15.
  if (s.size() > 1 && s[0] == '0') {
    // Setting this bit turns an upper-case letter into lower case, so "0X" works like "0x"; digits
    // already have it and do not change.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches an empty argument as well as a lone sign or prefix, such as "-" or "0x".
  if (s.empty()) return base::fail("parse error");
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and out of range without one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return base::fail("parse error");
    }
    // Letters were mapped to 10 through 35 whatever the base, so this is where "9" in an octal
    // number or "g" in a hexadecimal one is refused.
    if (d >= base) return base::fail("parse error");
    auto b = static_cast<uint64_t>(base);
    auto u = static_cast<uint64_t>(d);
    // Tested before multiplying, so v * b + u can never pass the limit. For 9223372036854775808, v
    // is 922337203685477580 at the last digit and (limit - 8) / 10 is 922337203685477579, so it is
    // out of range; with a last digit of 7 the quotient is one higher and the number fits.
    if (range || v > (limit - u) / b) {
      range = true;  // keep reading: a bad digit later is still a parse error
      continue;
    }
    v = v * b + u;
  }
  if (range) return base::fail("value out of range");
  // Negating while still unsigned is well defined even for a magnitude of 2^63, which a signed
  // negation could not represent.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

// Accepts exactly these spellings; "yes" or "tRUE" is a parse error.
base::Result<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return base::fail("parse error");
}

}  // namespace

bool is_help(const base::Error& e) { return e.message() == kHelp; }

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Register each name once: a second add replaces the entry together with its value, and the
// pointer handed out for the first no longer leads anywhere valid.
FlagSet::Flag& FlagSet::add(std::string_view name, std::string_view usage, Type type) {
  Flag f{std::string(name), std::string(usage), type, {}, {}, {}, {}, {}};
  auto [it, fresh] = flags_.insert_or_assign(std::string(name), std::move(f));
  (void)fresh;
  return it->second;
}

// The value lives in its own allocation, so the returned pointer stays good while more flags are
// added. def_text keeps the default for the help, since the value itself changes on parsing.
std::string* FlagSet::string_flag(std::string_view name, std::string_view def,
                                  std::string_view usage) {
  Flag& f = add(name, usage, Type::text);
  f.s = std::make_unique<std::string>(def);
  f.def_text = std::string(def);
  return f.s.get();
}

int64_t* FlagSet::int_flag(std::string_view name, int64_t def, std::string_view usage) {
  Flag& f = add(name, usage, Type::integer);
  f.i = std::make_unique<int64_t>(def);
  f.def_text = std::to_string(def);
  return f.i.get();
}

bool* FlagSet::bool_flag(std::string_view name, bool def, std::string_view usage) {
  Flag& f = add(name, usage, Type::boolean);
  f.b = std::make_unique<bool>(def);
  f.def_text = def ? "true" : "false";
  return f.b.get();
}

base::Duration* FlagSet::duration_flag(std::string_view name, base::Duration def,
                                       std::string_view usage) {
  Flag& f = add(name, usage, Type::duration);
  f.d = std::make_unique<base::Duration>(def);
  f.def_text = base::duration_text(def);
  return f.d.get();
}

bool FlagSet::defines(std::string_view name) const { return flags_.find(name) != flags_.end(); }

bool FlagSet::is_bool(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.type == Type::boolean;
}

// Tells a flag the user set from one left at its default, even when both have the same value. It
// reflects the latest parse_leading, which clears the record at its start.
bool FlagSet::given(std::string_view name) const {
  for (const auto& g : given_) {
    if (g == name) return true;
  }
  return false;
}

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

void FlagSet::print_defaults() const { write(defaults_text()); }

// Builds one entry per flag: name, value type, help text, and the default unless that is the
// type's zero value. Booleans show no type because they need no value.
std::string FlagSet::defaults_text() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type_name;
    switch (f.type) {
      case Type::text:
        type_name = "string";
        break;
      case Type::integer:
        type_name = "int";
        break;
      case Type::duration:
        type_name = "duration";
        break;
      case Type::boolean:
        break;
    }
    std::string usage = f.usage;
    // A word in back quotes in the help text names the value in place of its type.
    if (auto open = usage.find('`'); open != std::string::npos) {
      // Only a complete pair of quotes counts. "read `file` first" gives the type name "file" and
      // the text "read file first".
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        type_name = usage.substr(open + 1, close - open - 1);
        // The closing quote goes first; erasing the opening one before it would shift the position
        // held in close.
        usage.erase(close, 1);
        usage.erase(open, 1);
      }
    }
    if (!type_name.empty()) line += " " + type_name;
    // Only a one-letter flag without a type name, such as "  -t", is short enough to keep its help
    // text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    bool zero = false;
    switch (f.type) {
      case Type::text:
        zero = f.def_text.empty();
        break;
      case Type::integer:
        zero = f.def_text == "0";
        break;
      case Type::boolean:
        zero = f.def_text == "false";
        break;
      case Type::duration:
        zero = f.def_text == "0s";
        break;
    }
    if (!zero) {
      line += f.type == Type::text ? " (default " + base::quote(f.def_text) + ")"
                                   : " (default " + f.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

// A usage callback replaces the heading and the flag list alike; without one, both are written
// here.
void FlagSet::print_usage() const {
  if (usage_) {
    usage_();
    return;
  }
  write(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  print_defaults();
}

// Prints the message and the usage as well as returning the error, so callers only need to pass
// the error on and should not print it again.
base::Error FlagSet::failf(std::string message) const {
  write(message + "\n");
  print_usage();
  return base::Error(base::ErrKind::invalid, std::move(message));
}

// Converts the text first and stores it only if that worked, so a bad value leaves the flag as it
// was.
base::Result<void> FlagSet::set(Flag& f, std::string_view value) {
  switch (f.type) {
    case Type::text:
      *f.s = std::string(value);
      break;
    case Type::integer: {
      auto v = parse_integer(value);
      if (!v) {
        return base::fail(failf(fmt::format("invalid value {} for flag -{}: {}", base::quote(value),
                                            f.name, v.error().message())));
      }
      *f.i = *v;
      break;
    }
    case Type::boolean: {
      auto v = parse_bool(value);
      if (!v) {
        return base::fail(failf(fmt::format("invalid boolean value {} for -{}: {}",
                                            base::quote(value), f.name, v.error().message())));
      }
      *f.b = *v;
      break;
    }
    case Type::duration: {
      auto v = config::ParseDuration(value);
      if (!v) {
        return base::fail(failf(
            fmt::format("invalid value {} for flag -{}: parse error", base::quote(value), f.name)));
      }
      *f.d = *v;
      break;
    }
  }
  // Reached only after a successful store. A repeated flag is listed again, and its last value
  // wins.
  given_.push_back(f.name);
  return base::ok();
}

base::Result<std::vector<std::string>> FlagSet::parse_leading(std::span<const std::string> args) {
  // Only the record of given flags starts afresh; values from an earlier parse stay in place.
  given_.clear();
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A plain word, an empty argument or a lone "-" ends the flags and stays in the returned
    // remainder.
    if (s.size() < 2 || s[0] != '-') break;
    int dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(static_cast<size_t>(dashes));
    // Refuses forms such as "---x" and "-=x", which carry no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::fail(failf("bad flag syntax: " + std::string(s)));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=", so "-note=a=b" sets note to "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only when the set has no such flag, so a set may define its own -h or -help.
      if (name == "help" || name == "h") {
        print_usage();
        return base::fail(base::Error(base::ErrKind::invalid, std::string(kHelp)));
      }
      return base::fail(failf("flag provided but not defined: -" + std::string(name)));
    }
    Flag& f = it->second;
    if (f.type == Type::boolean) {
      // A boolean takes a value only after "=". In "-purge false" the flag becomes true and
      // "false" is left as the first remaining argument.
      if (auto r = set(f, has_value ? value : "true"); !r) return base::fail(r.error());
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        return base::fail(failf("flag needs an argument: -" + std::string(name)));
      }
      // The next argument is taken whatever it looks like, so "-since -1h" gives the value "-1h".
      value = args[i++];
    }
    if (auto r = set(f, value); !r) return base::fail(r.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// Separates flags from positionals, rewriting each flag as a single argument, and returns the
// positionals in their original order. {"web1", "-tags", "a,b"} becomes the flag "-tags=a,b" and
// the positional "web1". Flags have to be declared beforehand, since their type decides whether
// the next argument belongs to them.
base::Result<std::vector<std::string>> parse(FlagSet& fs, std::span<const std::string> args) {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.emplace_back(a);
      continue;
    }
    // Strips every leading dash. An argument made of three or more dashes leaves an empty name and
    // normally ends as an unknown flag.
    std::string_view body = a.substr(
        a.find_first_not_of('-') == std::string_view::npos ? a.size() : a.find_first_not_of('-'));
    std::string_view name = body;
    bool has_value = false;
    std::string_view value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if ((name == "h" || name == "help") && !fs.defines(name)) {
      // Asked for help, as command-line tools are: the set's usage, then success.
      fs.print_usage();
      return base::fail(base::Error(base::ErrKind::invalid, std::string(kHelp)));
    }
    if (!fs.defines(name)) {
      // Unlike the errors of parse_leading, this one and the missing value below are returned
      // without printing anything, so the caller has to report them.
      return base::fail(base::ErrKind::invalid, "unknown flag -" + std::string(name));
    }
    if (fs.is_bool(name)) {
      // Kept without a value when none was given, so that a following positional is not swallowed:
      // in "-purge web1", web1 stays a positional.
      flags.push_back("-" + std::string(name) + (has_value ? "=" + std::string(value) : ""));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return base::fail(base::ErrKind::invalid, "flag -" + std::string(name) + " needs a value");
      }
      value = args[++i];
    }
    // Joined with "=" so that a value starting with a dash cannot be taken for another flag in the
    // second pass.
    flags.push_back("-" + std::string(name) + "=" + std::string(value));
  }
  // Values are converted and stored here. The remainder is ignored because the list holds nothing
  // but complete flags.
  auto rest = fs.parse_leading(flags);
  if (!rest) return base::fail(rest.error());
  return positional;
}

}  // namespace kestrane::cmd
