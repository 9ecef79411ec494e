#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The board signals as test::RecordingEmitter records them, to compare
// with what the authorisation core emits.

namespace gatewarden::test {

using Signals = std::vector<std::string>;

// The signal pair of one property change of board `n` (Gatewarden1, then
// Gatewarden2), the values printed with their types.
inline Signals pair(std::uint32_t n, const std::string& property, const std::string& value1,
                    const std::string& value2) {
  const std::string board = "/PowerBoards/" + std::to_string(n);
  return {"/com/kovanta/Gatewarden1" + board + "|com.kovanta.Authorization1.State|" + property + "=" + value1,
          "/com/kovanta/Gatewarden2" + board + "|com.kovanta.Authorization2.State|" + property + "=" + value2};
}
inline Signals statusPair(std::uint32_t n, std::uint32_t status) {
  const std::string value = "uint32 " + std::to_string(status);
  return pair(n, "ChargingAuthStatus", value, value);
}
inline Signals tagPair(std::uint32_t n, const std::string& tag, std::uint32_t type) {
  return pair(n, "AuthorizedTag", "'" + tag + "'", "('" + tag + "', uint32 " + std::to_string(type) + ", @a{sv} {})");
}
inline Signals sessionPair(std::uint32_t n, const std::string& session) {
  return pair(n, "AuthorizedSession", "'" + session + "'", "'" + session + "'");
}
inline Signals operator+(Signals a, const Signals& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace gatewarden::test
