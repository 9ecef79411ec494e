#pragma once

#include "interfaces/ConnectorStatus.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PowerBoardManager {

// The changed-keys callbacks that the D-Bus side registers with the
// PowerBoard (registerChangedKeysCallback). They only grow.
//
// Registrations arrive on the D-Bus thread while notifications run on the
// command worker and the availability logic's threads: notify calls the
// callbacks registered when it started, outside the lock, so a registration
// made meanwhile (even by a callback) is kept for the next notification and
// a running one is not disturbed. Several notifications may run at once.
class ChangedKeysCallbacks {
public:
    using Callback = ConnectorStatus::ChangedKeysCallback;

    // Appends `callback` (an empty one is ignored).
    void add(Callback callback);

    // Calls every callback in registration order with a copy of `keys`. A
    // callback that throws is logged; the next one is called.
    void notify(std::uint32_t board, std::uint32_t connector, const std::vector<std::string>& keys) const;

    std::size_t size() const;

private:
    using List = std::vector<Callback>;

    mutable std::mutex mutex_;             // guards callbacks_ (the pointer)
    std::shared_ptr<const List> callbacks_ = std::make_shared<const List>();  // replaced, never changed
};

}  // namespace PowerBoardManager
