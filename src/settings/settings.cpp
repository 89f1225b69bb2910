// SPDX-License-Identifier: Apache-2.0
#include "settings/settings.h"

// Builds the settings on the first call; callers share that one object.
RunSettings& runSettings() {
  static RunSettings settings;
  return settings;
}
