#pragma once

#include <atomic>
#include <cstdint>

namespace gatewarden::authorization {

// The last BackendConnectionStatus of the OCPP back end: 0 connected
// (online), anything else offline; offline (1) until the first value.
// Atomic; any thread.
class BackendStatus {
public:
  virtual ~BackendStatus() = default;

  // Stores a value read from or signalled by the back end.
  void setConnectionStatus(std::uint32_t status) { status_.store(status); }
  std::uint32_t getConnectionStatus() const { return status_.load(); }

  // true unless the last status is 0. The decision reads it afresh at each
  // step that depends on it.
  virtual bool isOffline() const { return status_.load() != 0; }

private:
  std::atomic<std::uint32_t> status_{1};
};

}  // namespace gatewarden::authorization
