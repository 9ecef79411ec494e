#pragma once

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "PrivateBus.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <giomm/dbusconnection.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testtools {

class DaemonProcess;

// What a DaemonProcess runs, and when it counts as started.
struct DaemonOptions {
    // The well-known name the daemon takes; start() waits for it.
    std::string busName;

    // A program: argv[0] (a path, or a name searched in PATH) and its
    // arguments, with `environment` added to (or replacing) the test's
    // environment. DBUS_SYSTEM_BUS_ADDRESS is the bus's address() unless
    // named here (socketAddress() for a daemon that must find the bus again
    // after PrivateBus::restart()).
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;

    // Or the daemon's main loop in this process, instead of a program:
    // `run` runs on a thread of its own and returns the exit status once
    // `quit`, called on the test's thread, has ended it. quit() is repeated
    // until run() has returned, since a loop that has not begun yet does not
    // see it.
    std::function<int()> run;
    std::function<void()> quit;

    // What else must hold, after the name has an owner, before start()
    // returns (e.g. a line of the daemon's log, see loggedLine()); polled.
    std::function<bool(const DaemonProcess&)> ready;

    // How long start() waits for the name and `ready`; how long stop()
    // waits for the daemon to end before it kills a program. Like every
    // time-out of this class's waits, they are deadlines and grow by the
    // build's margin (testtools/wait/Deadline.hpp).
    std::chrono::milliseconds startTimeout{std::chrono::seconds(20)};
    std::chrono::milliseconds stopTimeout{std::chrono::seconds(10)};
};

// The daemon under test on a private bus, started, awaited and stopped in
// one way for every daemon: a program as a child process (its standard
// output and error go to a log file in the bus's directory, see output()),
// or a main loop on a thread of the test process.
//
// It may be started again after it has ended (a restart with the same state
// directory). The destructor kills a program that still runs (SIGKILL) and
// quits and joins a loop thread. Use it from the test's main thread; the
// calls to the daemon (client, call, get, property) from any thread.
class DaemonProcess {
public:
    // `bus` must outlive the object.
    DaemonProcess(const PrivateBus& bus, DaemonOptions options);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts the daemon; `environment` is added to the options' for this
    // start (a program only). With `waitForName`, waits until busName has an
    // owner and `ready` holds; otherwise (also when the daemon ends first),
    // stops it and throws std::runtime_error with its output. A previous run
    // that still goes on is stopped first.
    void start(const std::map<std::string, std::string>& environment = {}, bool waitForName = true);

    // SIGTERM (in process: quit), then the exit status (see ExitStatus); a
    // program still running after the time-out (default: the options') gets
    // SIGKILL (137). The status of a daemon that has already ended comes at
    // once; -1 when it was never started.
    ExitStatus stop();
    ExitStatus stop(std::chrono::milliseconds timeout);

    // How a daemon ends under a running stack: a stop of its unit (SIGTERM,
    // it may save and hand over what it must) or a crash, a watchdog or a
    // power cut (SIGKILL, nothing more runs of it).
    enum class Ending { Terminated, Killed };
    // Ends a program as `how` says and returns its exit status (Killed: 137
    // unless it had ended before); start() it again for a restart under its
    // peers. A loop in this process can only be Terminated
    // (std::logic_error otherwise).
    ExitStatus end(Ending how);

    // The exit status once the daemon has ended by itself; nothing when it
    // still runs after `timeout`.
    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout);

    // True from start() until the daemon has ended.
    bool running();

    // Kills a program that still runs (SIGKILL), or quits and joins the
    // loop thread, without waiting for a clean end; the destructor does the
    // same. A class built on this one that owns what the daemon uses (its
    // state directory, a simulated board) calls it in its own destructor.
    void kill();

    // The program's process (std::logic_error before start() or in process).
    ChildProcess& process();

    // What the program has written so far ("" in process, where the log goes
    // to the test's journal).
    std::string output() const;
    // Waits until the output contains `text`; false after `timeout`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits for a log line "<priority>text" (a daemon that logs to standard
    // error with its priority in front).
    bool logged(int priority, const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The lines of the output that contain `text`; with a `mark` of
    // outputMark(), only the lines begun after it.
    std::size_t countInOutput(const std::string& text, std::size_t mark = 0) const;
    // A mark of what the program has written so far (in this run), e.g. taken
    // while it stands still (Hung): countInOutput from the mark sees only
    // what it logged since.
    std::size_t outputMark() const;

    // A `ready` condition: the output contains `text`.
    static std::function<bool(const DaemonProcess&)> loggedLine(std::string text);

    // The options; a change applies from the next start().
    DaemonOptions& options() { return options_; }

    // A connection of the test's own to the bus (made once, at first use,
    // also when several threads call at once), and calls on it to the
    // daemon's name as a client; any thread.
    const Glib::RefPtr<Gio::DBus::Connection>& client() const;
    CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                    const Glib::VariantContainerBase& parameters = {}, int timeout_ms = 10000) const;
    CallResult get(const std::string& path, const std::string& interface, const std::string& property) const;
    // The value of a property, or an empty VariantBase when the read fails.
    Glib::VariantBase property(const std::string& path, const std::string& interface,
                               const std::string& name) const;

private:
    bool inProcess() const { return static_cast<bool>(options_.run); }
    void launch(const std::map<std::string, std::string>& environment);
    bool awaitStart();
    ExitStatus stopLoop(std::chrono::milliseconds timeout);

    const PrivateBus& bus_;
    DaemonOptions options_;
    std::unique_ptr<ChildProcess> child_;
    // The loop thread; it sets `loopStatus_` and then `ended_` as it ends,
    // the test's thread reads them.
    std::thread loop_;
    std::atomic<bool> ended_{false};
    std::atomic<int> loopStatus_{-1};
    bool started_ = false;
    mutable std::once_flag clientMade_;
    mutable Glib::RefPtr<Gio::DBus::Connection> client_;  // set once, under clientMade_
};

// A daemon's program stopped (SIGSTOP) while it owns its name: it answers
// nothing until resume() (SIGCONT), like a daemon whose main loop hangs; the
// constructor returns once the process stands still (within 5 s). It
// is continued at the latest when this goes, so that a test that ends early
// leaves no stopped daemon behind; one that has ended meanwhile is left alone.
class Hung {
public:
    explicit Hung(DaemonProcess& daemon);
    ~Hung() { resume(); }
    Hung(const Hung&) = delete;
    Hung& operator=(const Hung&) = delete;

    void resume();

private:
    DaemonProcess& daemon_;
    bool stopped_ = true;
};

}  // namespace testtools
