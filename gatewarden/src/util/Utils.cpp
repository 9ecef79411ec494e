/*
 * Thin wrappers over the system clock, nanosleep, the file system and std::string; they share no
 * state, so their order does not matter.
 */
#include "gatewarden/src/util/Utils.hpp"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden {

std::uint32_t nowSeconds() { return WallClock::system().nowSeconds(); }

void sleepMs(unsigned int ms) {
  if (ms == 0) {
    return;
  }
  // nanosleep wants less than a second of nanoseconds: 1500 ms become 1 s and 500000000 ns.
  timespec wanted{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec left{};
  while (nanosleep(&wanted, &left) != 0 && errno == EINTR) {
    wanted = left;
  }
}

const char* boolToString(bool value) { return value ? "true" : "false"; }

bool fileExists(const std::string& path) {
  std::ifstream file(path);
  return file.is_open();
}

bool isMissing(const std::string& path) {
  std::error_code error;
  // exists() also answers false when it fails; the error code tells that from a path that is
  // really missing.
  return !std::filesystem::exists(path, error) && !error;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string redactIdTag(const std::string& idTag) {
  constexpr std::size_t kShown = 4;
  if (idTag.size() <= kShown) {
    return "****";
  }
  return "****" + idTag.substr(idTag.size() - kShown);
}

}  // namespace gatewarden
