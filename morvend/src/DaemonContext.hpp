#pragma once

namespace framework {
class ConnectorTopology;
class TimerTask;
}  // namespace framework

namespace morvend {
namespace configuration {
class Morvend1;
}
namespace fsm {
class FsmMap;
}
namespace issues {
class IssueCatalog;
class IssueTracker;
}
namespace state {
class ServiceMonitor;
}

// What the served interfaces and the handlers of received signals reach of
// the daemon. The daemon owns the components, which outlive its D-Bus server;
// a pointer may be null while its component does not exist (an interface
// that needs it then answers as described in its header).
struct DaemonContext {
    const framework::ConnectorTopology* topology = nullptr;
    configuration::Morvend1* configuration = nullptr;
    framework::TimerTask* timerTask = nullptr;
    fsm::FsmMap* stateMachines = nullptr;
    issues::IssueTracker* issueTracker = nullptr;
    issues::IssueCatalog* issueCatalog = nullptr;
    // SystemReady of State2.Box (null reads as not ready); fed by the
    // systemd signal handler.
    state::ServiceMonitor* serviceMonitor = nullptr;
};

}  // namespace morvend
