// The key recipe of the README, run as a user would run it: the one line that sets
// KORVANE_UDP_KEY, its command run by the shell. The tests take their key from it, so a recipe that
// stops giving keys the service accepts fails them.
#pragma once

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace korvane::e2e {

inline std::string ReadmeKeyRecipe() {
  std::ifstream in(KORVANE_README);
  const std::string prefix = "KORVANE_UDP_KEY=$(";
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind(prefix, 0) == 0 && line.back() == ')')
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  throw std::runtime_error("README.md holds no line " + prefix + "...)");
}

// The output of a command line run by the shell, without a final line break.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string ReadmeKey() {
  return ShellOutput(ReadmeKeyRecipe());
}

}  // namespace korvane::e2e
