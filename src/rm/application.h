// The record that the ResourceManager client hands to the run sequence: one listed application.
#pragma once

#include <string>

struct Application {
  std::string AppId;

  bool operator==(const Application&) const = default;
};
