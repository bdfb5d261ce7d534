// Command-line flags: a flag set with text, integer, boolean and duration flags, read two ways.
//
//   FlagSet fs("serve");
//   std::string* config = fs.string_flag("config", "/etc/kestrane/kestrane.yaml", "config file");
//   bool* check = fs.bool_flag("t", false, "validate the configuration and exit");
//   auto rest = fs.parse_leading(args);  // flags first, up to the first other argument
//   auto rest = parse(fs, args);         // flags and other arguments in any order
//
// FlagSet::parse_leading reads "-name", "--name", "-name=value" and, for flags that are not
// boolean, "-name value"; reading stops at the first argument that is not a flag ("-" alone is
// not one) or after "--". Its complaints ("flag provided but not defined: -x", "flag needs an
// argument: -x", "invalid value ...") are written with the usage text to the
// set's output (standard error unless replaced). "-h" and "-help", when the set does not
// define them, write the usage text and give the help error (is_help).
//
// A FlagSet owns the values its flag functions return pointers to; they stay valid for the
// set's lifetime. A set is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::cmd {

// Where a flag set writes its complaints and usage text.
using Writer = std::function<void(std::string_view)>;

// The error of "-h" / "-help": the caller prints nothing more and ends with status 0.
bool is_help(const base::Error& e);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* string_flag(std::string_view name, std::string_view def, std::string_view usage);
  int64_t* int_flag(std::string_view name, int64_t def, std::string_view usage);
  bool* bool_flag(std::string_view name, bool def, std::string_view usage);
  base::Duration* duration_flag(std::string_view name, base::Duration def, std::string_view usage);

  // Reads flags up to the first non-flag argument and returns the arguments after them.
  base::Result<std::vector<std::string>> parse_leading(std::span<const std::string> args);

  // Whether the set defines the flag, and whether it is boolean (takes no separate value).
  bool defines(std::string_view name) const;
  bool is_bool(std::string_view name) const;
  // Whether the flag was given on the command line by the last parse_leading.
  bool given(std::string_view name) const;

  const std::string& name() const { return name_; }
  // Replaces the usage text writer (default: "Usage of <name>:" and the flag list).
  void set_usage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Replaces where complaints and the default usage text go (default: standard error).
  void set_output(Writer out) { out_ = std::move(out); }
  // Writes the flag list, sorted by name, each with its help text and non-zero default.
  void print_defaults() const;
  // The text print_defaults writes.
  std::string defaults_text() const;
  // Writes the usage text (the replacement when set).
  void print_usage() const;

 private:
  enum class Type { text, integer, boolean, duration };
  struct Flag {
    std::string name;
    std::string usage;
    Type type;
    std::string def_text;  // the default as print_defaults shows it
    std::unique_ptr<std::string> s;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<bool> b;
    std::unique_ptr<base::Duration> d;
  };
  Flag& add(std::string_view name, std::string_view usage, Type type);
  base::Result<void> set(Flag& f, std::string_view value);
  base::Error failf(std::string message) const;
  void write(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> given_;
  std::function<void()> usage_;
  Writer out_;
};

// Reads flags and other arguments in any order and returns the other arguments in order.
// An argument of two or more characters that begins with "-" is a flag named by what follows
// its dashes up to "="; "--" ends the flags. A flag that is not boolean takes the text after
// "=" or else the next argument, whatever it looks like. Fails with "unknown flag -%s" or
// "flag -%s needs a value" before anything is set; a value the flag's type refuses fails with
// the set's own complaint (which the set also writes, with its usage text). "-h", "-help" or
// "--help", when the set does not define them, write the set's usage and give the help error
// (is_help).
base::Result<std::vector<std::string>> parse(FlagSet& fs, std::span<const std::string> args);

}  // namespace kestrane::cmd
