// The run-wide settings: filled once by option parsing and the password prompt before any
// subsystem runs, and only read afterwards.
#pragma once

#include <string>

struct RunSettings {
  std::string socketPath;
  std::string username;
  bool dryRun = false;
  std::string password;  // never printed
};

RunSettings& runSettings();
