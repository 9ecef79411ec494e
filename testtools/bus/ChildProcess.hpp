#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testtools {

// Exit status in shell form: the exit code (0..255) of a process that
// exited, 128 + signal number of one that a signal ended.
using ExitStatus = int;

// Options of a child process.
struct ChildOptions {
    // Variables set (or replaced) in the child's environment; the rest of the
    // test's environment is inherited.
    std::map<std::string, std::string> environment;
    // File that receives the child's standard output and standard error
    // (created or truncated); empty: both are inherited from the test.
    std::string outputPath;
    // Descriptor of the test that the child gets as descriptor 3; -1: none.
    int passFd = -1;
};

// A child process of a test, started with fork and exec.
//
// The child gets SIGKILL when the thread that started it ends, so a test that
// crashes leaves no daemon behind; start children from the test's main
// thread. The destructor kills and reaps a child that still runs. Every
// time-out of its waits, and of runCommand, is a deadline: it grows by the
// build's margin (testtools/wait/Deadline.hpp).
class ChildProcess {
public:
    // Starts argv[0] (searched in PATH when it holds no '/'). Throws
    // std::system_error when the program cannot be started, including when
    // it is not found or not executable.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True until the child has ended (reaps it when it has).
    bool running();

    // Waits up to `timeout` for the child to end; its status, or nothing when
    // it still runs.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

    // Sends SIGTERM and waits up to `timeout`; a child that is still running
    // then gets SIGKILL. Returns the exit status (143 = ended by SIGTERM
    // without handling it, 137 = had to be killed). A child that has already
    // ended returns its status at once.
    ExitStatus stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Sends a signal (e.g. SIGTERM, SIGINT) without waiting.
    void signal(int signalNumber);

    // What the child has written so far to its output file ("" without one).
    std::string output() const;

    // Waits until the output file contains `text`; false after `timeout`.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::string outputPath_;
};

// Result of a finished command.
struct CommandResult {
    ExitStatus status = -1;  // -1 when the command did not end within its time-out
    std::string out;         // standard output
    std::string err;         // standard error
};

// Runs a command to its end, capturing its standard output and standard
// error; a command still running after `timeout` is killed and reported with
// status -1. Throws std::system_error when it cannot be started.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         const std::map<std::string, std::string>& environment = {});

}  // namespace testtools
