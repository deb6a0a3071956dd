#pragma once
// The device's two settings: the API address and the signing key.

#include <expected>
#include <string>

#include "argv/argv.hpp"

namespace gorva::app {

struct Config {
  std::string API;
  std::string Key;
};

std::string ConfigPath();
std::string LoggedOutPath();
// Never fails: a missing or broken file gives the defaults.
Config LoadConfig();
// Writes the settings file; its path, or the system's error.
std::expected<std::string, std::string> Save(const Config& c);
std::string defaultKey();
std::string ExpandUser(const std::string& path);

argv::Command configTree();

}  // namespace gorva::app
