#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace gatewarden::authorization {

// The last BackendConnectionStatus of the OCPP back end: 0 connected
// (online), anything else offline; not known until the first value, and
// again after a read that failed. A back end that is not known to be
// online counts as offline. Any thread.
class BackendStatus {
public:
  virtual ~BackendStatus() = default;

  // Stores a value read from or signalled by the back end; none: a read
  // that failed (the status is not known).
  void setConnectionStatus(std::optional<std::uint32_t> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  std::optional<std::uint32_t> getConnectionStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

  // true unless the last status is 0. The decision reads it afresh at each
  // step that depends on it.
  virtual bool isOffline() const { return getConnectionStatus() != std::optional<std::uint32_t>(0); }

private:
  mutable std::mutex mutex_;  // guards status_
  std::optional<std::uint32_t> status_;
};

}  // namespace gatewarden::authorization
