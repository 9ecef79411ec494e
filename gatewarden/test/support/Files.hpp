#pragma once

// Whole-file reads and writes of the tests (temporary directories come
// from testtools::TempDirectory).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace gatewarden::test {

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces a file's content (a plain write: test input only).
inline void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace gatewarden::test
