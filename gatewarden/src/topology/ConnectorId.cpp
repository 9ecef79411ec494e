#include "gatewarden/src/topology/ConnectorId.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace gatewarden {
namespace {

constexpr const char* kBoards = "/PowerBoards/";
constexpr const char* kConnectors = "/Connectors/";

// Skips the digits at `pos`, all of them; returns them (empty: none).
std::string digitsAt(const std::string& path, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < path.size() && path[pos] >= '0' && path[pos] <= '9') {
    ++pos;
  }
  return path.substr(start, pos - start);
}

// Decimal digits as a 32-bit number (leading zeros allowed).
std::uint32_t numberOf(const std::string& digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      throw std::out_of_range("stoul");
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool literalAt(const std::string& path, std::size_t& pos, const std::string& literal) {
  if (path.compare(pos, literal.size(), literal) != 0) {
    return false;
  }
  pos += literal.size();
  return true;
}

// The id of the board (and connector, when `withConnector`) form starting
// at `start`, if the path has that form there.
std::optional<ConnectorId> formAt(const std::string& path, std::size_t start, bool withConnector) {
  std::size_t pos = start;
  if (!literalAt(path, pos, kBoards)) {
    return std::nullopt;
  }
  const std::string board = digitsAt(path, pos);
  if (board.empty()) {
    return std::nullopt;
  }
  if (!withConnector) {
    return ConnectorId(numberOf(board));
  }
  if (!literalAt(path, pos, kConnectors)) {
    return std::nullopt;
  }
  const std::string connector = digitsAt(path, pos);
  if (connector.empty()) {
    return std::nullopt;
  }
  return ConnectorId(numberOf(board), numberOf(connector));
}

// The form at the last position where it matches, as a greedy ".*" prefix
// would find it.
std::optional<ConnectorId> lastForm(const std::string& path, bool withConnector) {
  for (std::size_t start = path.rfind(kBoards); start != std::string::npos;
       start = start == 0 ? std::string::npos : path.rfind(kBoards, start - 1)) {
    if (auto id = formAt(path, start, withConnector)) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ConnectorId::toObjectPath(const std::string& base) const {
  std::string path = base;
  if (powerBoard != 0) {
    path += kBoards + std::to_string(powerBoard);
  }
  if (connector != 0) {
    path += kConnectors + std::to_string(connector);
  }
  return path;
}

ConnectorId ConnectorId::fromObjectPath(const std::string& path) {
  if (auto id = lastForm(path, true)) {
    return *id;
  }
  if (auto id = lastForm(path, false)) {
    return *id;
  }
  throw std::out_of_range("Invalid input: " + path);
}

bool operator<(const ConnectorId& a, const ConnectorId& b) {
  return std::tie(a.powerBoard, a.connector) < std::tie(b.powerBoard, b.connector);
}

bool operator==(const ConnectorId& a, const ConnectorId& b) { return !(a < b) && !(b < a); }

}  // namespace gatewarden
