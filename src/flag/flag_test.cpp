// SPDX-License-Identifier: Apache-2.0
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace flag {
namespace {

// The option table of the cleanup tool, so that these tests pin its listing and messages.
struct Settings {
  // The starting values all differ from the defaults that makeSet registers (-1 against 1000, 99
  // against 0, "unset" against "", true against false), so a field that registration failed to
  // write shows up in a test.
  int64_t batch = -1;
  uint64_t until = 99;
  std::string socket = "unset";
  std::string username = "unset";
  bool dryRun = true;
};

// Everything one parse leaves behind, held by value so that a test can inspect it after the
// FlagSet is gone.
struct Parsed {
  Settings s;
  Outcome outcome;
  // The text of all callback calls joined together; the count in reports tells one call from
  // several.
  std::string report;
  int reports = 0;
  std::vector<std::string> rest;
};

// Binds each option to a field of s by address, so s must outlive every use of the returned set.
// The registration order (batch, until, socket, username, dryrun) deliberately differs from the
// name order that kUsage expects, which pins the sorting of the listing.
FlagSet makeSet(Settings& s) {
  FlagSet set("./yarn-state-cleanup");
  set.int64Var(&s.batch, "batch", 1000, "Delete batch size");
  set.uint64Var(&s.until, "until", 0, "Delete applications until this UNIX timestamp");
  set.stringVar(&s.socket, "socket", "", "Absolute path to MySQL socket");
  set.stringVar(&s.username, "username", "", "MySQL username");
  set.boolVar(&s.dryRun, "dryrun", false, "Dry-run");
  return set;
}

// Runs one command line through a fresh set, so no option value carries over between table rows.
// The words in args are the options themselves, without a program name in front.
Parsed parse(const std::vector<std::string>& args) {
  Parsed r;
  FlagSet set = makeSet(r.s);
  // The callback captures r by reference, which works because the set that receives it is local
  // and r outlives it.
  r.outcome = set.parse(args, [&r](std::string_view text) {
    r.report += text;
    ++r.reports;
  });
  // Taken while the set still exists; on success these are the words after the point where option
  // parsing stopped.
  r.rest = set.args();
  return r;
}

// Options stand in name order. Only batch shows a default, because 0, "" and false are left out,
// and a boolean has no type word after its name.
const std::string kUsage =
    "Usage of ./yarn-state-cleanup:\n"
    "  -batch int\n"
    "    \tDelete batch size (default 1000)\n"
    "  -dryrun\n"
    "    \tDry-run\n"
    "  -socket string\n"
    "    \tAbsolute path to MySQL socket\n"
    "  -until uint\n"
    "    \tDelete applications until this UNIX timestamp\n"
    "  -username string\n"
    "    \tMySQL username\n";

TEST(FlagSet, UsageListing) {
  Settings s;
  EXPECT_EQ(makeSet(s).usage(), kUsage);
}

// Nothing is parsed here, so the values checked can only come from the registration calls.
TEST(FlagSet, RegistrationStoresDefaults) {
  Settings s;
  // The returned set is dropped at once; the defaults must already be in s by then.
  makeSet(s);
  EXPECT_EQ(s.batch, 1000);
  EXPECT_EQ(s.until, 0u);
  EXPECT_EQ(s.socket, "");
  EXPECT_EQ(s.username, "");
  EXPECT_FALSE(s.dryRun);
}

// Counterpart of kUsage, where the uint, string and bool defaults are all zero values and stay
// hidden.
TEST(FlagSet, NonZeroDefaultsOfOtherTypesAreShown) {
  uint64_t u;
  std::string text;
  bool b;
  FlagSet set("p");
  set.uint64Var(&u, "n", 7, "count");
  // The default holds a real tab, and the listing must show it quoted and escaped as the two
  // characters \t.
  set.stringVar(&text, "s", "a\tb", "text");
  set.boolVar(&b, "v", true, "verbose");
  EXPECT_EQ(set.usage(),
            "Usage of p:\n"
            "  -n uint\n    \tcount (default 7)\n"
            "  -s string\n    \ttext (default \"a\\tb\")\n"
            "  -v\n    \tverbose (default true)\n");
}

TEST(FlagSet, Accepted) {
  // The words of one command line, then the complete state expected afterwards, including options
  // the line doesn't mention.
  struct Case {
    std::vector<std::string> args;
    int64_t batch;
    uint64_t until;
    std::string socket;
    std::string username;
    bool dryRun;
    std::vector<std::string> rest;
  };
  // Fields that a row doesn't set keep 1000, 0, "", "" and false. A repeated option takes its last
  // value: "-batch=0b1_0" gives 2, then "-batch=0o_17" replaces it with 15.
  const Case cases[] = {
      {{}, 1000, 0, "", "", false, {}},
      {{"-until", "1700000000"}, 1000, 1700000000, "", "", false, {}},
      {{"--until=1700000000", "--batch", "5"}, 5, 1700000000, "", "", false, {}},
      {{"-until", "0x10"}, 1000, 16, "", "", false, {}},
      {{"-until", "010"}, 1000, 8, "", "", false, {}},
      {{"-until=18446744073709551615"}, 1000, UINT64_MAX, "", "", false, {}},
      {{"-batch=-9223372036854775808"}, INT64_MIN, 0, "", "", false, {}},
      {{"-batch", "+9223372036854775807"}, INT64_MAX, 0, "", "", false, {}},
      {{"-batch", "-3"}, -3, 0, "", "", false, {}},
      {{"-batch", "0"}, 0, 0, "", "", false, {}},
      {{"-batch", "5", "-batch", "7"}, 7, 0, "", "", false, {}},
      {{"-batch=0b1_0", "-batch=0o_17"}, 15, 0, "", "", false, {}},
      // A value option takes the next word whatever it looks like.
      {{"-username", "-dryrun"}, 1000, 0, "", "-dryrun", false, {}},
      {{"-socket", "--"}, 1000, 0, "--", "", false, {}},
      {{"-socket", ""}, 1000, 0, "", "", false, {}},
      {{"-socket=", "-username="}, 1000, 0, "", "", false, {}},
      {{"-socket=/run/my=sql.sock"}, 1000, 0, "/run/my=sql.sock", "", false, {}},
      {{"-username", "a", "-username=b"}, 1000, 0, "", "b", false, {}},
      // The boolean alone is true and never takes the next word.
      {{"-dryrun"}, 1000, 0, "", "", true, {}},
      {{"--dryrun", "-until", "3"}, 1000, 3, "", "", true, {}},
      {{"-dryrun", "false", "-until", "3"}, 1000, 0, "", "", true, {"false", "-until", "3"}},
      {{"-dryrun=false"}, 1000, 0, "", "", false, {}},
      {{"-dryrun=T", "-dryrun=0"}, 1000, 0, "", "", false, {}},
      {{"-dryrun=False", "-dryrun=1"}, 1000, 0, "", "", true, {}},
      // Ends of the options: a short or non-hyphen word (kept), "--" (dropped).
      {{"run", "-dryrun"}, 1000, 0, "", "", false, {"run", "-dryrun"}},
      {{"-", "-dryrun"}, 1000, 0, "", "", false, {"-", "-dryrun"}},
      {{"", "-dryrun"}, 1000, 0, "", "", false, {"", "-dryrun"}},
      {{"-until", "5", "--", "-dryrun", "-x"}, 1000, 5, "", "", false, {"-dryrun", "-x"}},
      {{"-until", "5", "x", "-bogus"}, 1000, 5, "", "", false, {"x", "-bogus"}},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep word boundaries and empty words visible: {"", "-dryrun"} is labelled
    // [][-dryrun].
    for (const auto& a : c.args) label += "[" + a + "]";
    Parsed r = parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kOk) << label;
    // A successful parse must be silent, so the callback may not run even once.
    EXPECT_EQ(r.reports, 0) << label;
    EXPECT_EQ(r.s.batch, c.batch) << label;
    EXPECT_EQ(r.s.until, c.until) << label;
    EXPECT_EQ(r.s.socket, c.socket) << label;
    EXPECT_EQ(r.s.username, c.username) << label;
    EXPECT_EQ(r.s.dryRun, c.dryRun) << label;
    EXPECT_EQ(r.rest, c.rest) << label;
  }
}

// Help is an outcome of its own, apart from kOk and kError, and reports the bare listing with no
// message before it.
TEST(FlagSet, Help) {
  // A value attached to help, as in "-help=no", doesn't turn it off. In the last row help must end
  // the parse before -bogus is reached, or the outcome would be an error.
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=no"}, {"-until", "5", "-h", "-bogus"},
  };
  for (const auto& args : cases) {
    Parsed r = parse(args);
    // Indexing args[0] needs every row to hold at least one word; the last row is therefore
    // labelled -until.
    EXPECT_EQ(r.outcome, Outcome::kHelp) << args[0];
    EXPECT_EQ(r.reports, 1) << args[0];
    EXPECT_EQ(r.report, kUsage) << args[0];
  }
}

TEST(FlagSet, Errors) {
  // message is the first line of the report only; the loop adds the newline and the usage listing.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name an option with one hyphen even if two were typed ("--bogus=1" gives -bogus),
  // while a syntax error repeats the word as given. The expected texts are mostly raw strings: the
  // input "tab\there" holds a real tab, but its message must hold a backslash and a t.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-until", "5", "---"}, "bad flag syntax: ---"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Batch", "5"}, "flag provided but not defined: -Batch"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-until"}, "flag needs an argument: -until"},
      {{"-dryrun", "-batch"}, "flag needs an argument: -batch"},
      {{"--socket"}, "flag needs an argument: -socket"},
      {{"-username"}, "flag needs an argument: -username"},
      {{"-until", "-1"}, R"(invalid value "-1" for flag -until: parse error)"},
      {{"-until", "+1"}, R"(invalid value "+1" for flag -until: parse error)"},
      {{"-until="}, R"(invalid value "" for flag -until: parse error)"},
      {{"-until", "1__0"}, R"(invalid value "1__0" for flag -until: parse error)"},
      {{"-until", "_1"}, R"(invalid value "_1" for flag -until: parse error)"},
      {{"-until", "1_"}, R"(invalid value "1_" for flag -until: parse error)"},
      {{"-until", "09"}, R"(invalid value "09" for flag -until: parse error)"},
      {{"-batch", "1e3"}, R"(invalid value "1e3" for flag -batch: parse error)"},
      {{"-batch", "--5"}, R"(invalid value "--5" for flag -batch: parse error)"},
      {{"-batch", "tab\there"}, R"(invalid value "tab\there" for flag -batch: parse error)"},
      {{"-batch", "\xff"}, R"(invalid value "\xff" for flag -batch: parse error)"},
      {{"-until", "18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -until: value out of range)"},
      {{"-until=0x1_0000_0000_0000_0000"},
       R"(invalid value "0x1_0000_0000_0000_0000" for flag -until: value out of range)"},
      {{"-batch", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -batch: value out of range)"},
      {{"-batch", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -batch: value out of range)"},
      {{"-dryrun=yes"}, R"(invalid boolean value "yes" for -dryrun: parse error)"},
      {{"-dryrun="}, R"(invalid boolean value "" for -dryrun: parse error)"},
      {{"--dryrun=\"1\""}, R"(invalid boolean value "\"1\"" for -dryrun: parse error)"},
  };
  for (const auto& c : cases) {
    Parsed r = parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError) << c.message;
    // Message and listing must arrive in a single callback call, not one call each.
    EXPECT_EQ(r.reports, 1) << c.message;
    EXPECT_EQ(r.report, c.message + "\n" + kUsage);
  }
}

// Options take effect from left to right and aren't rolled back: batch is already 5 when "x" fails
// as the value of -until, so a caller that gets kError may hold partly updated settings.
TEST(FlagSet, OptionsBeforeAnErrorAreApplied) {
  Parsed r = parse({"-batch", "5", "-until", "x"});
  EXPECT_EQ(r.outcome, Outcome::kError);
  EXPECT_EQ(r.s.batch, 5);
}

}  // namespace
}  // namespace flag
