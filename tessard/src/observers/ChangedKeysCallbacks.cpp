/*
 * Keeps a list of callbacks that is never altered once published: adding one swaps in an extended
 * copy, and a notification takes the current list under the mutex and walks it unlocked.
 */
#include "tessard/src/observers/ChangedKeysCallbacks.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <utility>

namespace PowerBoardManager {

void ChangedKeysCallbacks::add(Callback callback)
{
    if (!callback)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is swapped last, so a copy or push_back that throws leaves the registered
    // callbacks as they were.
    auto grown = std::make_shared<List>(*callbacks_);
    grown->push_back(std::move(callback));
    callbacks_ = std::move(grown);
}

void ChangedKeysCallbacks::notify(std::uint32_t board, std::uint32_t connector,
                                  const std::vector<std::string>& keys) const
{
    std::shared_ptr<const List> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shared ownership keeps this list alive through the loop below, even when add replaces
        // callbacks_ meanwhile.
        callbacks = callbacks_;
    }
    for (const auto& callback : *callbacks) {
        try {
            callback(board, connector, keys);
        } catch (const std::exception& error) {
            WALLBOX_LOG(LOG_ERR, "Changed-keys callback of power board %u failed: %s", board, error.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Changed-keys callback of power board %u failed with an unknown exception", board);
        }
    }
}

std::size_t ChangedKeysCallbacks::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_->size();
}

}  // namespace PowerBoardManager
