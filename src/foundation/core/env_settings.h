// Settings kept outside Korvane.conf: secrets and site values that must not sit in a file the
// service rewrites, and overrides tests need. All of them are read here, from KORVANE_...
// environment variables, with the documented default when a variable is unset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

struct TEnvSetting {
  std::string_view name;
  std::string_view default_value;
  std::string_view meaning;
};

// Every setting this module knows, in the order the README lists them.
std::span<const TEnvSetting> EnvSettings();

// The value of a known setting (its default when unset or empty). Unknown names throw
// std::invalid_argument, so a misspelt name fails in the first test that reaches it.
std::string EnvSetting(std::string_view name);
// A numeric setting; a value that is not a number in [min, max] gives the default.
std::int64_t EnvSettingInt(std::string_view name, std::int64_t min, std::int64_t max);

}  // namespace korvane
