// SPDX-License-Identifier: Apache-2.0
// The run-wide settings: filled once by option parsing and the password prompt before any
// subsystem runs, and only read afterwards.
#pragma once

#include <string>

#include "secret/secret.h"

struct RunSettings {
  std::string socketPath;
  std::string username;
  bool dryRun = false;
  Secret password;  // never printed, never copied: others get views of it
};

RunSettings& runSettings();
