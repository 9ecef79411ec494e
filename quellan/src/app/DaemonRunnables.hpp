#pragma once

#include "app/ModeLoop.hpp"

namespace app {

// What the daemon's mode loop runs: modbussrv::TcpServer on the connection
// type's interface and the configured port (its register map built by its
// constructor; none when deactivated), dlm::DlmEngine with an averaging
// window of 10, and util::LifeMonitor with the default timing.
class DaemonRunnables : public RunnableFactory {
public:
    std::unique_ptr<util::RunnableInterface> makeModbusServer(nmstate::QuellanState& state,
                                                              bool deactivated) override;
    std::unique_ptr<util::RunnableInterface> makeDlmEngine(nmstate::QuellanState& state,
                                                           dbus::ProxyContainer& proxies) override;
    std::unique_ptr<util::LifeMonitor> makeLifeMonitor(nmstate::QuellanState& state) override;
};

}  // namespace app
