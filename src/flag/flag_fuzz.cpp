// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the command line: the input, split at NUL bytes into words (no word of a real
// argument list can hold one), is parsed with the tool's option table, and every word is also
// read as an integer literal. Besides the sanitizers it checks what a caller relies on: one report
// exactly when parsing stops early, the usage listing after every message, the words left over
// being the tail of the list, the signed and unsigned readings of a literal agreeing, and an
// accepted literal having the value that the standard library reads from its digits.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "flag/flag.h"
#include "flag/number.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void parseCommandLine(const std::vector<std::string>& words) {
  int64_t batch;
  uint64_t until;
  std::string socket, username;
  bool dryRun;
  flag::FlagSet flags("yarn-state-cleanup");
  flags.int64Var(&batch, "batch", 1000, "Delete batch size");
  flags.uint64Var(&until, "until", 0, "Delete applications until this UNIX timestamp");
  flags.stringVar(&socket, "socket", "", "Absolute path to MySQL socket");
  flags.stringVar(&username, "username", "", "MySQL username");
  flags.boolVar(&dryRun, "dryrun", false, "Dry-run");

  int reports = 0;
  std::string report;
  const flag::Outcome outcome = flags.parse(words, [&](std::string_view text) {
    ++reports;
    report.assign(text);
  });
  const std::string usage = flags.usage();
  switch (outcome) {
    case flag::Outcome::kOk: {
      check(reports == 0);
      const std::vector<std::string>& rest = flags.args();
      check(rest.size() <= words.size());
      const size_t used = words.size() - rest.size();
      for (size_t i = 0; i < rest.size(); ++i) check(rest[i] == words[used + i]);
      // What is left starts with a word that ends the options, or follows "--".
      if (!rest.empty()) {
        const std::string& first = rest.front();
        check(first.size() < 2 || first[0] != '-' || (used > 0 && words[used - 1] == "--"));
      }
      break;
    }
    case flag::Outcome::kHelp:
      check(reports == 1 && report == usage);
      break;
    case flag::Outcome::kError: {
      check(reports == 1);
      check(report.size() > usage.size() &&
            report.compare(report.size() - usage.size(), usage.size(), usage) == 0);
      check(report[report.size() - usage.size() - 1] == '\n');
      constexpr std::string_view kMessages[] = {
          "bad flag syntax: ",     "flag provided but not defined: -", "flag needs an argument: -",
          "invalid value \"",      "invalid boolean value \"",
      };
      bool known = false;
      for (std::string_view m : kMessages) known = known || startsWith(report, m);
      check(known);
      break;
    }
  }
}

// A literal without sign or underscores read by std::from_chars in the base its prefix names;
// not valid when from_chars does not take the whole text.
struct Reference {
  bool valid = false;
  bool outOfRange = false;
  uint64_t value = 0;
};

Reference readDigits(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char letter = static_cast<char>(s[1] | 0x20);
    if (letter == 'x' || letter == 'o' || letter == 'b') {
      base = letter == 'x' ? 16 : letter == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
    }
  }
  Reference r;
  if (s.empty()) return r;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), r.value, base);
  if (end != s.data() + s.size()) return r;
  r.valid = ec == std::errc() || ec == std::errc::result_out_of_range;
  r.outOfRange = ec == std::errc::result_out_of_range;
  return r;
}

void parseLiteral(std::string_view word) {
  constexpr uint64_t kInt64Limit = uint64_t{1} << 63;  // |INT64_MIN|
  const auto u = flag::parseUint64(word);
  const auto i = flag::parseInt64(word);

  // The signed reading is the unsigned reading of the magnitude with the sign applied.
  const bool signedWord = !word.empty() && (word[0] == '+' || word[0] == '-');
  const bool negative = signedWord && word[0] == '-';
  const auto m = signedWord ? flag::parseUint64(word.substr(1)) : u;
  if (signedWord) check(!u && u.error() == flag::NumError::kSyntax);
  if (!m) {
    check(!i && i.error() == m.error());
  } else if (*m > kInt64Limit || (*m == kInt64Limit && !negative)) {
    check(!i && i.error() == flag::NumError::kRange);
  } else {
    check(i && static_cast<uint64_t>(*i) == (negative ? uint64_t{0} - *m : *m));
  }

  if (signedWord) return;
  if (u) {
    // Underscores only between digits or after a base prefix.
    check(word.find("__") == std::string_view::npos && word.front() != '_' && word.back() != '_');
  }
  std::string digits;
  for (char c : word) {
    if (c != '_') digits += c;
  }
  const Reference ref = readDigits(digits);
  if (u) {
    check(ref.valid && !ref.outOfRange && ref.value == *u);
  } else if (u.error() == flag::NumError::kRange) {
    check(ref.valid && ref.outOfRange);
  } else if (word.find('_') == std::string_view::npos) {
    // Without underscores there is nothing for the literal rules to refuse that the digits
    // would take, except a bare base prefix.
    check(!ref.valid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  parseCommandLine(words);
  for (const std::string& w : words) parseLiteral(w);
  return 0;
}
