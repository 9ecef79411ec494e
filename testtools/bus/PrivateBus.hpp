#pragma once

#include "ChildProcess.hpp"

#include <chrono>
#include <functional>
#include <giomm/dbusconnection.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testtools {

// How a private bus is configured.
struct PrivateBusOptions {
    // Lets the test user (the uid the test runs as) own every name and call
    // every method. Switch it off to test shipped policy files.
    bool testGrant = true;
    // Policy files that the configuration includes (absolute paths), e.g. a
    // daemon's data/<bus-name>.conf.
    std::vector<std::string> policyFiles;
    // Further configuration, inserted verbatim inside <busconfig>, e.g. a
    // narrow <policy> that lets a fake peer own its name.
    std::string extraConfig;
    // Socket of the bus; empty: "system_bus_socket" in the bus's directory.
    std::string socketPath;
    // How long to wait for dbus-daemon to print its address.
    std::chrono::milliseconds startTimeout{5000};
};

// A private dbus-daemon with a system-bus style configuration, for one test.
//
// The constructor writes the configuration into a new temporary directory,
// starts `dbus-daemon --config-file=... --print-address=3`, reads the address
// with a deadline and sets DBUS_SYSTEM_BUS_ADDRESS, so that every later use
// of the system bus in this process (GIO keeps one system connection per
// process) and in the children it starts reaches this bus. Create it before
// anything touches the system bus. Its time-outs are deadlines and grow by
// the build's margin (testtools/wait/Deadline.hpp).
//
// The destructor closes the process's shared system connection while the
// bus still runs (so that stopping the bus does not end the test process,
// GIO's exit-on-close, and users that drop closed connections reconnect to
// the next bus), stops the daemon, restores DBUS_SYSTEM_BUS_ADDRESS and
// removes the directory. Use one bus at a time, from the test's main thread.
class PrivateBus {
public:
    explicit PrivateBus(PrivateBusOptions options = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus address, e.g. "unix:path=/tmp/private-bus.X/system_bus_socket,guid=...".
    const std::string& address() const { return address_; }

    // The address without the bus's guid, "unix:path=<socket>", as a device
    // knows its system bus: unlike address(), it stays valid across
    // restart() (clients check a guid in the address against the bus's).
    std::string socketAddress() const { return "unix:path=" + socketPath_; }

    // Stops the bus and starts it again on the same socket with the same
    // configuration, as a system bus that goes away and comes back. Every
    // connection to it ends; the process's shared system connection is
    // closed first (see the destructor). `whileDown` runs between the stop
    // and the start. Afterwards address() carries the new bus's guid and
    // DBUS_SYSTEM_BUS_ADDRESS is set to it.
    void restart(const std::function<void()>& whileDown = {});

    // Writes the configuration again with `extraConfig` in place of the
    // options' (the rest as the constructor was given it) and has the
    // running bus read it (ReloadConfig); returns once it has. Connections
    // stay. E.g. a mandatory <deny> of a method of the bus itself (a bus that
    // refuses to say who owns a name), and later its end.
    void reconfigure(const std::string& extraConfig);

    // The bus's temporary directory (configuration, socket, logs of the
    // daemons started with startDaemon); removed with the bus.
    const std::string& directory() const { return directory_; }

    // The configuration file the daemon runs with.
    std::string configPath() const { return directory_ + "/bus.conf"; }

    // A new connection of its own to the bus (not the process's shared system
    // connection), for a test that acts as a separate client.
    Glib::RefPtr<Gio::DBus::Connection> connect() const;

    // The unique name that owns `name`, or nothing when it has no owner.
    std::optional<std::string> nameOwner(const std::string& name) const;

    // Waits until `name` has an owner (a different one than `notOwner` when
    // that is given); false after `timeout`.
    bool waitForOwner(const std::string& name,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5),
                      const std::string& notOwner = {}) const;

    // Waits until `name` has no owner; false after `timeout`.
    bool waitForNoOwner(const std::string& name,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Runs `busctl --address=<address> <args...>` and captures its output.
    CommandResult busctl(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Runs `gdbus <args[0]> --address <address> <args[1...]>`, e.g.
    // gdbus({"call", "--dest", name, "--object-path", path, "--method", m}).
    CommandResult gdbus(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Starts a daemon under test with DBUS_SYSTEM_BUS_ADDRESS (address(),
    // unless `environment` names it, e.g. socketAddress() for a daemon that
    // must find the bus again after restart()) plus the given variables in
    // its environment; its standard output and error go
    // to a log file in directory() (see ChildProcess::output). Stop it with
    // ChildProcess::stop, which sends SIGTERM and returns the exit status.
    // WALLBOX_LOG_LEVEL is "debug" unless `environment` sets it.
    std::unique_ptr<ChildProcess> startDaemon(std::vector<std::string> argv,
                                              std::map<std::string, std::string> environment = {}) const;

private:
    void writeConfig(const PrivateBusOptions& options) const;
    static void closeSystemConnection();
    void start(std::chrono::milliseconds timeout);

    PrivateBusOptions options_;  // as the configuration holds them now
    std::string directory_;
    std::string socketPath_;
    std::chrono::milliseconds startTimeout_{0};
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::optional<std::string> previousAddress_;
    mutable Glib::RefPtr<Gio::DBus::Connection> control_;
    mutable int daemonCount_ = 0;
};

}  // namespace testtools
