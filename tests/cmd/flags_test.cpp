// The flag set and the any-order argument reader.
#include "cmd/flags.hpp"

#include <gtest/gtest.h>

namespace kestrane::cmd {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Checks two ways of reading arguments against one flag set: parse_leading stops at the first
// positional argument, while parse accepts flags and positionals in any order. Set registers four
// flags, keeps the pointers through which parsed values are read, and collects what the flag set
// prints in out. Values and output stay in the object after a parse, so each case builds a new
// Set.
struct Set {
  Set() : fs("hosts add") {
    // The callback holds this, so a copied or moved Set would still write to the original's out.
    fs.set_output([this](std::string_view s) { out += s; });
    tags = fs.string_flag("tags", "", "comma list of tags");
    limit = fs.int_flag("limit", 50, "rows at most");
    purge = fs.bool_flag("purge", false, "remove for good");
    since = fs.duration_flag("since", 0s, "how far back");
  }
  FlagSet fs;
  std::string out;
  std::string* tags;
  int64_t* limit;
  bool* purge;
  base::Duration* since;
};

TEST(Flags, ClassicReadingStopsAtTheFirstArgument) {
  Set s;
  // The switch -purge takes no following word, so web1 is the first positional. Reading ends
  // there, and -since stays in the rest, unparsed and not given.
  auto rest =
      s.fs.parse_leading(Args{"-tags", "a,b", "--limit=5", "-purge", "web1", "-since", "1h"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (Args{"web1", "-since", "1h"}));
  EXPECT_EQ(*s.tags, "a,b");
  EXPECT_EQ(*s.limit, 5);
  EXPECT_TRUE(*s.purge);
  EXPECT_TRUE(s.fs.given("limit"));
  EXPECT_FALSE(s.fs.given("since"));

  Set t;
  // The "--" ends the flags and is dropped, whereas the lone "-" below is itself a positional and
  // is kept.
  EXPECT_EQ(t.fs.parse_leading(Args{"--", "-purge"}).value(), Args{"-purge"});
  EXPECT_FALSE(*t.purge);
  Set u;
  EXPECT_EQ(u.fs.parse_leading(Args{"-", "-purge"}).value(), (Args{"-", "-purge"}));
}

TEST(Flags, ClassicComplaints) {
  struct Case {
    Args args;
    std::string want;
  };
  // Twenty nines exceed 64 bits, which is reported as out of range and not as a parse error.
  // Durations have no day unit here, so 1d fails.
  for (const auto& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"-limit"}, "flag needs an argument: -limit"},
           {{"-limit", "many"}, "invalid value \"many\" for flag -limit: parse error"},
           {{"-limit=99999999999999999999"},
            "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
           {{"-purge=maybe"}, "invalid boolean value \"maybe\" for -purge: parse error"},
           {{"-since", "1d"}, "invalid value \"1d\" for flag -since: parse error"},
           {{"---x"}, "bad flag syntax: ---x"}}) {
    SCOPED_TRACE(c.want);
    Set s;
    auto r = s.fs.parse_leading(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(s.out.rfind(c.want + "\nUsage of hosts add:\n", 0), 0u) << s.out;
  }
  Set h;
  // Help arrives as an error too, so callers need is_help to tell it from a failure; no complaint
  // precedes the usage.
  auto help = h.fs.parse_leading(Args{"-help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(is_help(help.error()));
  EXPECT_EQ(h.out.rfind("Usage of hosts add:\n", 0), 0u);
}

TEST(Flags, DefaultsListing) {
  // The listing is sorted by name, not by registration order, and leaves out the empty, false and
  // zero defaults.
  Set s;
  s.fs.print_defaults();
  EXPECT_EQ(s.out,
            "  -limit int\n    \trows at most (default 50)\n"
            "  -purge\n    \tremove for good\n"
            "  -since duration\n    \thow far back\n"
            "  -tags string\n    \tcomma list of tags\n");
}

TEST(Flags, AnyOrderReader) {
  struct Case {
    Args args;
    Args positional;
    std::string tags;
    int64_t limit;
    bool purge;
    base::Duration since;
  };
  // A value may begin with a dash: -since takes -24h as its argument. After "--", even -purge is
  // positional and the switch stays false.
  for (const auto& c :
       std::vector<Case>{{{"web1", "-tags", "a,b"}, {"web1"}, "a,b", 50, false, 0s},
                         {{"-tags", "a,b", "web1"}, {"web1"}, "a,b", 50, false, 0s},
                         {{"-limit=5"}, {}, "", 5, false, 0s},
                         {{"--limit", "5"}, {}, "", 5, false, 0s},
                         {{"-limit", "5", "x", "-purge", "y"}, {"x", "y"}, "", 5, true, 0s},
                         {{"-purge=false", "x"}, {"x"}, "", 50, false, 0s},
                         {{"-since", "-24h"}, {}, "", 50, false, -24h},
                         {{"a", "--", "-purge", "-x"}, {"a", "-purge", "-x"}, "", 50, false, 0s},
                         {{"-", "b"}, {"-", "b"}, "", 50, false, 0s}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Set s;
    auto rest = parse(s.fs, c.args);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, c.positional);
    EXPECT_EQ(*s.tags, c.tags);
    EXPECT_EQ(*s.limit, c.limit);
    EXPECT_EQ(*s.purge, c.purge);
    EXPECT_EQ(*s.since, c.since);
  }
}

TEST(Flags, AnyOrderReaderErrors) {
  struct Case {
    Args args;
    std::string want;
    bool printed;  // the set also writes its complaint and usage
  };
  // The reader words unknown flags and missing values itself, with a single dash even for
  // --server, and prints nothing. Malformed values give the flag set's own message, which is also
  // printed.
  for (const auto& c : std::vector<Case>{
           {{"x", "-nope"}, "unknown flag -nope", false},
           {{"x", "--server", "y"}, "unknown flag -server", false},
           {{"x", "-tags"}, "flag -tags needs a value", false},
           {{"-limit", "lots"}, "invalid value \"lots\" for flag -limit: parse error", true},
           {{"-purge=2"}, "invalid boolean value \"2\" for -purge: parse error", true}}) {
    SCOPED_TRACE(c.want);
    Set s;
    auto r = parse(s.fs, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(!s.out.empty(), c.printed) << s.out;
    // The rejected "lots" must leave the default in place.
    EXPECT_EQ(*s.limit, 50);
  }
}

}  // namespace
}  // namespace kestrane::cmd
