/*
 * Keeps a list of callables and runs them after each accepted configuration change, on the thread
 * that made the change.
 */
#include "tessard/src/configuring/ChargingConfigurator.hpp"

namespace Charging {

Configurator::Configurator(const std::string& path, const configuring::FileStoreSettings& settings)
    : configuring::Configurator(path, settings)
{
}

Configurator::~Configurator() = default;

void Configurator::addCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

void Configurator::configurationUpdated()
{
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that callbacks run unlocked and may call addCallback() without deadlock.
        callbacks = callbacks_;
    }
    for (const auto& callback : callbacks)
        callback();
}

}  // namespace Charging
