#include "settings/settings.h"

RunSettings& runSettings() {
  static RunSettings settings;
  return settings;
}
