/*
 * Makes the objects that the daemon's mode loop works with, each call building a new one on the
 * caller's state object and giving the caller sole ownership.
 */
#include "app/DaemonRunnables.hpp"

#include "dlm/DlmEngine.hpp"
#include "modbussrv/TcpServer.hpp"

namespace app {

namespace {

// Fixed at build time, so every engine made below gets the same window.
constexpr uint32_t averagingWindow = 10;

}  // namespace

std::unique_ptr<util::RunnableInterface> DaemonRunnables::makeModbusServer(nmstate::QuellanState& state,
                                                                           bool deactivated)
{
    // With `deactivated` true a server is still made and returned, not null; the flag only goes on
    // to its constructor.
    return std::make_unique<modbussrv::TcpServer>(state, deactivated);
}

std::unique_ptr<util::RunnableInterface> DaemonRunnables::makeDlmEngine(nmstate::QuellanState& state,
                                                                        dbus::ProxyContainer& proxies)
{
    return std::make_unique<dlm::DlmEngine>(state, proxies, averagingWindow);
}

std::unique_ptr<util::LifeMonitor> DaemonRunnables::makeLifeMonitor(nmstate::QuellanState& state)
{
    return std::make_unique<util::LifeMonitor>(state);
}

}  // namespace app
