// SPDX-License-Identifier: Apache-2.0
#include "flag/flag.h"

#include <algorithm>
#include <utility>

#include "flag/number.h"

namespace flag {

// Registers named options bound to caller variables, then applies command-line words to them from
// left to right. Each registration stores the default and wraps the conversion in a setter, so
// parsing needs to know only whether an option is boolean. The parse loop hands one option at a
// time to a helper that moves the shared index past the words it used. A failure or help request
// ends the loop with one report, and the usage listing is built from the same sorted option table.
// Register options before parsing.
FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// The setter keeps the raw pointer, so the variable must outlive every later parse.
void FlagSet::int64Var(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  add({std::move(name), std::move(usage), "int", def == 0 ? "" : std::to_string(def), false,
       [target](std::string_view v) -> std::optional<std::string_view> {
         auto n = parseInt64(v);
         if (!n) return describe(n.error());
         *target = *n;
         return std::nullopt;
       }});
}

void FlagSet::uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage) {
  *target = def;
  add({std::move(name), std::move(usage), "uint", def == 0 ? "" : std::to_string(def), false,
       [target](std::string_view v) -> std::optional<std::string_view> {
         auto n = parseUint64(v);
         if (!n) return describe(n.error());
         *target = *n;
         return std::nullopt;
       }});
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  // Quoted before `def` is moved into the target.
  std::string defaultText = def.empty() ? "" : quote(def);
  *target = std::move(def);
  add({std::move(name), std::move(usage), "string", std::move(defaultText), false,
       [target](std::string_view v) -> std::optional<std::string_view> {
         target->assign(v);
         return std::nullopt;
       }});
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  add({std::move(name), std::move(usage), "", def ? "true" : "", true,
       [target](std::string_view v) -> std::optional<std::string_view> {
         auto b = parseBool(v);
         if (!b) return describe(b.error());
         *target = *b;
         return std::nullopt;
       }});
}

// Keeps the options sorted by name. A repeated name goes in front of the earlier one, so find()
// returns the latest registration, while usage() lists both.
void FlagSet::add(Option option) {
  auto pos = std::lower_bound(options_.begin(), options_.end(), option.name,
                              [](const Option& o, const std::string& n) { return o.name < n; });
  options_.insert(pos, std::move(option));
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

Outcome FlagSet::parse(const std::vector<std::string>& args,
                       const std::function<void(std::string_view)>& err) {
  // Cleared first, so after help or an error args() is empty; options applied before the failing
  // word keep their new values.
  rest_.clear();
  std::string report;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" or an empty word counts as an ordinary argument and ends the options.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    if (auto outcome = parseOne(args, i, report)) {
      err(report);
      return *outcome;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::optional<Outcome> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i,
                                         std::string& report) const {
  const std::string& word = args[i++];
  std::string_view name(word);
  // Reading word[1] relies on parse() passing only words of two or more characters.
  name.remove_prefix(word[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return failWith("bad flag syntax: " + word, report);
  }
  std::optional<std::string_view> value;
  // Splits at the first '=', so "-a=b=c" gives the value "b=c". "-a=" gives an empty value, which
  // is not the same as none and does not take the next word.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Option* option = find(name);
  if (option == nullptr) {
    // Checked only after the lookup fails, so a registered option named "h" or "help" takes
    // precedence.
    if (name == "h" || name == "help") {
      report = usage();
      return Outcome::kHelp;
    }
    return failWith("flag provided but not defined: -" + std::string(name), report);
  }
  if (option->isBool) {
    // A boolean never takes the next word: "-verbose false" leaves "false" to end the options.
    if (auto reason = option->set(value.value_or("true"))) {
      return failWith("invalid boolean value " + quote(value.value_or("true")) + " for -" +
                          std::string(name) + ": " + std::string(*reason),
                      report);
    }
    return std::nullopt;
  }
  if (!value) {
    if (i == args.size()) {
      return failWith("flag needs an argument: -" + std::string(name), report);
    }
    // The next word is taken whatever it looks like: "-n -5" passes "-5", and even "--" becomes a
    // value here.
    value = args[i++];
  }
  if (auto reason = option->set(*value)) {
    return failWith("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                        std::string(*reason),
                    report);
  }
  return std::nullopt;
}

std::optional<Outcome> FlagSet::failWith(std::string message, std::string& report) const {
  report = std::move(message);
  report += '\n';
  report += usage();
  return Outcome::kError;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option& o : options_) {
    out += "  -" + o.name;
    if (!o.typeWord.empty()) out += " " + o.typeWord;
    out += "\n    \t" + o.usage;
    if (!o.defaultText.empty()) out += " (default " + o.defaultText + ")";
    out += '\n';
  }
  return out;
}

}  // namespace flag
