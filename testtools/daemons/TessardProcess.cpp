/*
 * Runs tessard against a power board simulated in the test's own process and answers the test's
 * questions from the simulator's request log. The constructor creates the simulator first, because
 * start() needs its device path for the command line. start() then marks a position in that log,
 * from which caughtUp() looks for configuration polls. Counts and waits consider answered requests
 * only.
 */
#include "TessardProcess.hpp"

#include "Deadline.hpp"

#include <algorithm>
#include <stdexcept>

namespace tessardtest {

namespace {

std::string requestText(const kexsim::LoggedRequest& request)
{
    // The comma depends on hasArgument, not on the argument's text, so a request with an empty
    // argument reads "word," and differs from a plain "word".
    return request.hasArgument ? request.command + "," + request.argument : request.command;
}

bool isAnswered(const kexsim::LoggedRequest& request)
{
    return request.outcome == kexsim::Outcome::Answered;
}

}  // namespace

std::vector<std::string> TessardProcess::fastOptions()
{
    return {"-b", "2", "-t", "1000", "-d", "20", "-r", "2", "-e", "50", "--charge_interval", "100",
            "--config_interval", "500", "--systime_interval", "0"};
}

TessardProcess::TessardProcess(const testtools::PrivateBus& bus,
                               const std::function<void(kexsim::BoardState&)>& board)
    : DaemonProcess(bus, {})
{
    kexsim::SimulatorOptions options;
    options.bootTime = std::chrono::milliseconds(50);
    // The test's changes go into the initial state before the simulator exists, so tessard never
    // meets the unmodified board.
    if (board)
        board(options.initialState);
    simulator_ = std::make_unique<kexsim::PowerBoardSimulator>(options);
    testtools::DaemonOptions& daemon = DaemonProcess::options();
    daemon.busName = busName;
    daemon.environment = {{"STATE_DIRECTORY", state.path()},
                          {"RUNTIME_DIRECTORY", runtime.path()},
                          {"TESSARD_LOG", "stderr"},
                          {"TESSARD_TIME_SCALE", "100"}};
    daemon.stopTimeout = std::chrono::seconds(20);
}

void TessardProcess::start(std::vector<std::string> options, bool waitForName)
{
    std::vector<std::string>& argv = DaemonProcess::options().argv;
    // The command line is rebuilt on each start, so options of an earlier start do not carry over
    // to a restart.
    argv = {TESSARD_PROGRAM, "--uart", simulator_->devicePath()};
    argv.insert(argv.end(), options.begin(), options.end());
    DaemonProcess::start({}, waitForName);
    // tessard takes its name only after the board set-up has run.
    const auto log = simulator_->requests();
    // One past the last logged index: if the log ends at 41, caughtUp() accepts requests from 42
    // on. This leaves out the set-up's own requests, provided the start waited for the name.
    firstRequestAfterStart_ = log.empty() ? 0 : log.back().index + 1;
}

void TessardProcess::waitForGatewardenLongerThanAStart()
{
    // This overwrites the stored environment, so it holds for all later starts, while a process
    // already running keeps its old scale. The wait of 600 ms at scale 100 is 60 s unscaled, hence
    // 30 s at scale 2.
    DaemonProcess::options().environment["TESSARD_TIME_SCALE"] = "2";
}

std::size_t TessardProcess::answeredSince(std::size_t first, const std::string& request) const
{
    const std::vector<std::string> all = answered();
    // The check keeps the iterator within the list. With five answered requests, a `first` of 3
    // searches the entries 3 and 4, and a `first` of 5 gives 0.
    return first >= all.size()
               ? 0
               : static_cast<std::size_t>(std::count(all.begin() + static_cast<long>(first), all.end(), request));
}

void TessardProcess::vehicle(std::int32_t pilot, std::int32_t charger)
{
    simulator_->modify([&](kexsim::BoardState& board) {
        board.pilotState = pilot;
        board.chargerState = charger;
    });
}

std::vector<std::string> TessardProcess::answered() const
{
    // Unanswered requests are skipped, so positions in this list can differ from the simulator's
    // request indexes; answeredSince() takes the former, never a LoggedRequest index.
    std::vector<std::string> result;
    for (const auto& request : simulator_->requests())
        if (isAnswered(request))
            result.push_back(requestText(request));
    return result;
}

bool TessardProcess::received(const std::string& request, std::chrono::milliseconds timeout) const
{
    return simulator_
        ->waitForRequest([&](const kexsim::LoggedRequest& r) { return isAnswered(r) && requestText(r) == request; },
                         timeout)
        .has_value();
}

std::size_t TessardProcess::count(const std::string& request) const
{
    const auto all = answered();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
}

bool TessardProcess::polled(std::size_t polls) const
{
    const auto log = simulator_->requests();
    // Only requests logged after this point count, and each match moves `next` past itself, so the
    // same poll is not counted twice. Each poll has its own limit of 10 s.
    std::size_t next = log.empty() ? 0 : log.back().index + 1;
    for (std::size_t i = 0; i < polls; ++i) {
        const auto poll = simulator_->waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= next && isAnswered(r) && r.command == "status_ext"; },
            std::chrono::seconds(10));
        if (!poll)
            return false;
        next = poll->index + 1;
    }
    return true;
}

bool TessardProcess::caughtUp(std::chrono::milliseconds timeout)
{
    // The configuration stream reports on its own thread after the board's
    // answer, so the first poll after start() is over (its report emitted)
    // only once the stream's next poll has been answered.
    std::size_t next = firstRequestAfterStart_;
    // Both rounds share this one deadline, while polled() below brings its own time limits. With a
    // mark of 42 and a first poll at 45, the second must have index 46 or higher.
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(timeout);
    for (int round = 0; round < 2; ++round) {
        const auto poll = simulator_->waitForRequestUntil(
            [&](const kexsim::LoggedRequest& r) { return r.index >= next && isAnswered(r) && r.command == "getcfg_ext"; },
            deadline);
        if (!poll)
            return false;
        next = poll->index + 1;
    }
    if (!polled())
        return false;
    // Signals leave on the connection that answers calls, in order.
    return call("/", "org.freedesktop.DBus.Peer", "Ping").ok;
}

}  // namespace tessardtest
