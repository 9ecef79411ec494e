#pragma once

// The lumend program under test: started on a private bus with its state
// directory in a temporary directory, the build tree's entry definitions
// and its log on standard error ("<priority>text" lines).

#include <ChildProcess.hpp>
#include <DBusCall.hpp>
#include <PrivateBus.hpp>
#include "testtools/tempdir/TempDirectory.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumend::test {

class LumendProcess {
public:
    static constexpr const char* busName = "com.kovanta.lumend";
    static constexpr const char* root = "/com/kovanta/ChargingManagement1";
    static constexpr const char* container = "/com/kovanta/ChargingManagement1/PowerBoards";
    static constexpr const char* management = "com.kovanta.ChargingManagement1";
    static constexpr const char* extension = "com.kovanta.ChargingManagement1.Extension";
    static constexpr const char* config1 = "com.kovanta.Config1";

    // `state` is the state directory (STATE_DIRECTORY); the process keeps
    // the reference.
    LumendProcess(testtools::PrivateBus& bus, const testtools::TempDirectory& state)
        : bus_(bus), state_(state), client_(bus.connect())
    {
    }
    ~LumendProcess()
    {
        if (daemon_)
            daemon_->stop();
    }
    LumendProcess(const LumendProcess&) = delete;
    LumendProcess& operator=(const LumendProcess&) = delete;

    // Starts lumend (variables in `environment` added or replacing); with
    // `waitForName`, waits until it owns its name and has started its
    // evaluation (std::runtime_error with its output otherwise).
    void start(const std::map<std::string, std::string>& environment = {}, bool waitForName = true)
    {
        std::map<std::string, std::string> variables{{"STATE_DIRECTORY", state_.path()},
                                                     {"LUMEND_LOG", "stderr"},
                                                     // the tests follow it by its debug records
                                                     {"WALLBOX_LOG_LEVEL", "debug"},
                                                     {"LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION_FILE}};
        for (const auto& [name, value] : environment)
            variables[name] = value;
        daemon_ = bus_.startDaemon({LUMEND_PROGRAM}, variables);
        if (waitForName && !(bus_.waitForOwner(busName, std::chrono::seconds(20)) &&
                             logged(6, "Starting scheduler loop!", std::chrono::seconds(20))))
            throw std::runtime_error("lumend did not start:\n" + output());
    }

    // SIGTERM, then the exit status.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return daemon_ ? daemon_->stop(timeout) : -1;
    }

    testtools::ChildProcess& process() { return *daemon_; }
    std::string output() const { return daemon_ ? daemon_->output() : std::string(); }

    // Whether a line starting with "<priority>text" has appeared, waiting up
    // to `timeout`.
    bool logged(int priority, const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        return daemon_ && daemon_->waitForOutput("<" + std::to_string(priority) + ">" + text, timeout);
    }

    // A call as a client on a connection of the test's own.
    testtools::CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                               const Glib::VariantContainerBase& parameters = {}, int timeout_ms = 10000) const
    {
        return testtools::callMethod(client_, busName, path, interface, method, parameters, timeout_ms);
    }

private:
    testtools::PrivateBus& bus_;
    const testtools::TempDirectory& state_;
    Glib::RefPtr<Gio::DBus::Connection> client_;
    std::unique_ptr<testtools::ChildProcess> daemon_;
};

}  // namespace lumend::test
