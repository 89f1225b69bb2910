// SPDX-License-Identifier: Apache-2.0
// The command-line option parser: a set of named options, each bound to a variable, parsed word by
// word from the left. Options take one or two leading hyphens and "name=value" or "name value"
// forms (booleans only the former); the first word that is not an option, or "--", ends them.
// Errors and the usage listing go to the caller's error sink; the caller decides how to exit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flag/quote.h"

namespace flag {

enum class Outcome {
  kOk,     // every option applied
  kHelp,   // -h or -help was given: the usage listing has been written
  kError,  // a bad option: its message and the usage listing have been written
};

class FlagSet {
 public:
  // `program` is the name shown in "Usage of <program>:".
  explicit FlagSet(std::string program);

  // Each binds `name` to `*target` and stores `def` there at once.
  void int64Var(int64_t* target, std::string name, int64_t def, std::string usage);
  void uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage);
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void boolVar(bool* target, std::string name, bool def, std::string usage);

  // Parses `args` (without the program name), applying each option as it comes. On help or an
  // error, `err` receives the whole report text in one call.
  Outcome parse(const std::vector<std::string>& args,
                const std::function<void(std::string_view)>& err);

  // The words left after the options ended (the ending word itself included, except "--").
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of <program>:\n" and two lines per option, sorted by name.
  std::string usage() const;

 private:
  // Applies a value to the bound variable; returns the reason on failure.
  using Setter = std::function<std::optional<std::string_view>(std::string_view)>;

  struct Option {
    std::string name;
    std::string usage;
    std::string typeWord;     // shown after the name; empty for a boolean
    std::string defaultText;  // empty when the default is the type's zero value
    bool isBool = false;
    Setter set;
  };

  void add(Option option);
  const Option* find(std::string_view name) const;
  // Parses one word (and perhaps its value word) at args[i]; advances i. Returns nullopt to go
  // on, or the outcome that ends parsing.
  std::optional<Outcome> parseOne(const std::vector<std::string>& args, size_t& i,
                                  std::string& report) const;
  std::optional<Outcome> failWith(std::string message, std::string& report) const;

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace flag
