/*
 * Runs a daemon for a test, either as a program on the private bus or as a loop on a thread of the
 * test's process, behind the same calls for starting, waiting and stopping. start() launches it
 * and then looks at short intervals until it is ready or has ended. A loop's thread leaves its
 * status and a flag for the waiting side, and it has to be joined before the next run. Calls to
 * the daemon share one client connection that is made at first use.
 */
#include "DaemonProcess.hpp"

#include "Deadline.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testtools {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks (the name on the bus, `ready`, the loop's end): as
// often as testtools::eventually, so that a start, which asks the bus at
// each look, leaves the CPU to the daemon it waits for.
constexpr auto pollInterval = std::chrono::milliseconds(20);

// Whether the process `pid` is stopped by a signal (state T in
// /proc/<pid>/stat; a process that has ended counts too: it answers no more).
bool stoppedOrGone(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat))
        return true;
    // "<pid> (<comm>) <state> ...": the name may hold blanks and brackets.
    const auto end = stat.rfind(')');
    // The last ')' ends the name, so in "12 (a (b) c) T 1" the state is found two characters after
    // it. Besides T, this accepts t (stopped by a tracer) and Z (ended but not yet reaped).
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'T' || stat[end + 2] == 't' ||
           stat[end + 2] == 'Z';
}

}  // namespace

DaemonProcess::DaemonProcess(const PrivateBus& bus, DaemonOptions options) : bus_(bus), options_(std::move(options))
{
}

DaemonProcess::~DaemonProcess()
{
    kill();
}

void DaemonProcess::start(const std::map<std::string, std::string>& environment, bool waitForName)
{
    // Starting a daemon that still runs is a restart: the old run is stopped first.
    if (started_ && running())
        stop();
    launch(environment);
    // Without waitForName the call returns right after the launch, and `ready` is not asked
    // either.
    if (!waitForName || awaitStart())
        return;
    // Has to be asked before stop(), after which the daemon has ended in both cases and the
    // message could not tell them apart.
    const bool ended = !running();
    const ExitStatus status = stop();
    std::ostringstream message;
    message << (options_.busName.empty() ? std::string("the daemon") : options_.busName);
    if (ended)
        message << " ended with status " << status << " before it was ready";
    else
        message << " was not ready within " << scaled(options_.startTimeout).count() << " ms";
    throw std::runtime_error(message.str() + ":\n" + output());
}

void DaemonProcess::launch(const std::map<std::string, std::string>& environment)
{
    started_ = true;
    if (inProcess()) {
        if (!options_.quit)
            throw std::invalid_argument("DaemonProcess: a loop to run needs a way to quit it");
        // Assigning to a std::thread that is still joinable would terminate the test process.
        if (loop_.joinable())
            loop_.join();  // a previous run that has ended by itself
        // Reset before the thread starts, so that these lines cannot overwrite what a very short
        // run reports.
        ended_ = false;
        loopStatus_ = -1;
        loop_ = std::thread([this] {
            // The exception must not leave the thread's function either, since that would
            // terminate the whole test process.
            int status = 1;  // a loop that ends by an exception failed
            try {
                status = options_.run();
            } catch (...) {
            }
            // The status goes in before the flag that tells waiters the run is over.
            loopStatus_ = status;
            ended_ = true;
        });
        return;
    }
    if (options_.argv.empty())
        throw std::invalid_argument("DaemonProcess: neither a program nor a loop to run");
    // Variables given to this start win over those of the options with the same name.
    std::map<std::string, std::string> variables = options_.environment;
    for (const auto& [name, value] : environment)
        variables[name] = value;
    child_.reset();  // a previous run's process, reaped
    child_ = bus_.startDaemon(options_.argv, std::move(variables));
}

bool DaemonProcess::awaitStart()
{
    const auto deadline = Clock::now() + scaled(options_.startTimeout);
    for (;;) {
        // Checked first, so that a daemon that dies while starting fails the start at once and not
        // after the whole time-out.
        if (!running())
            return false;
        // `ready` is asked only once the bus name has an owner, so it may already call the daemon
        // by that name.
        if ((options_.busName.empty() || bus_.nameOwner(options_.busName)) &&
            (!options_.ready || options_.ready(*this)))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

ExitStatus DaemonProcess::stop()
{
    return stop(options_.stopTimeout);
}

ExitStatus DaemonProcess::stop(std::chrono::milliseconds timeout)
{
    if (inProcess())
        return stopLoop(timeout);
    return child_ ? child_->stop(timeout) : -1;
}

ExitStatus DaemonProcess::stopLoop(std::chrono::milliseconds timeout)
{
    if (!started_)
        return -1;
    if (loop_.joinable()) {
        const auto deadline = Clock::now() + scaled(timeout);
        // quit() is repeated at every look, because a request that arrives before the loop is
        // running may have no effect.
        while (!ended_ && Clock::now() < deadline) {
            options_.quit();
            std::this_thread::sleep_for(pollInterval);
        }
        // A thread cannot be killed from outside: the time-out limits how long the loop is asked
        // to quit, while the join lasts until it has really returned.
        loop_.join();
    }
    return loopStatus_;
}

ExitStatus DaemonProcess::end(Ending how)
{
    if (how == Ending::Terminated)
        return stop();
    if (inProcess())
        throw std::logic_error("DaemonProcess: a loop in the test's process cannot be killed");
    if (!child_)
        return -1;
    child_->signal(SIGKILL);
    // A killed program normally gives 137 (128 + 9); -1 means its end was not seen within the stop
    // time-out.
    return child_->waitFor(options_.stopTimeout).value_or(-1);
}

std::optional<ExitStatus> DaemonProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (!inProcess())
        return child_ ? child_->waitFor(timeout) : std::nullopt;
    if (!started_)
        return std::nullopt;
    const auto deadline = Clock::now() + scaled(timeout);
    // The flag is looked at before the clock, so a time-out of 0 still reports a loop that has
    // already ended.
    while (!ended_) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(pollInterval);
    }
    // The flag is the last thing the thread sets, so this join is short. It also lets a later
    // start() launch a new run.
    if (loop_.joinable())
        loop_.join();
    return loopStatus_.load();
}

bool DaemonProcess::running()
{
    if (inProcess())
        return loop_.joinable() && !ended_;
    return child_ && child_->running();
}

// A loop is asked to quit and joined, since its thread uses this object. A program gets no orderly
// stop: dropping the ChildProcess kills and reaps it.
void DaemonProcess::kill()
{
    if (inProcess()) {
        if (loop_.joinable())
            stopLoop(options_.stopTimeout);
        return;
    }
    child_.reset();
}

ChildProcess& DaemonProcess::process()
{
    if (!child_)
        throw std::logic_error("DaemonProcess: no program started");
    return *child_;
}

std::string DaemonProcess::output() const
{
    return child_ ? child_->output() : std::string();
}

bool DaemonProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    return child_ && child_->waitForOutput(text, timeout);
}

bool DaemonProcess::logged(int priority, const std::string& text, std::chrono::milliseconds timeout) const
{
    // The text must follow the priority directly: logged(4, "lost") looks for "<4>lost" and does
    // not find "<4>link lost".
    return waitForOutput("<" + std::to_string(priority) + ">" + text, timeout);
}

std::size_t DaemonProcess::countInOutput(const std::string& text, std::size_t mark) const
{
    const std::string all = output();
    // A line the program was writing at the mark began before it.
    std::size_t from = std::min(mark, all.size());
    // In "ab\ncd\n" a mark of 4 lies inside "cd", so counting starts at 6, after that line. A mark
    // of 3 is the start of a line, and "cd" counts.
    if (from > 0 && all[from - 1] != '\n') {
        const std::size_t end = all.find('\n', from);
        from = end == std::string::npos ? all.size() : end + 1;
    }
    std::istringstream lines(all.substr(from));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counts lines, so a line that holds the text twice adds one.
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

std::size_t DaemonProcess::outputMark() const
{
    return output().size();
}

std::function<bool(const DaemonProcess&)> DaemonProcess::loggedLine(std::string text)
{
    // The returned check owns its text and searches the whole output anew at each call; it has the
    // form that `ready` is called with.
    return [text = std::move(text)](const DaemonProcess& daemon) {
        return daemon.output().find(text) != std::string::npos;
    };
}

const Glib::RefPtr<Gio::DBus::Connection>& DaemonProcess::client() const
{
    // A call that throws (no bus) leaves the flag unset: the next call tries again.
    std::call_once(clientMade_, [this] { client_ = bus_.connect(); });
    return client_;
}

CallResult DaemonProcess::call(const std::string& path, const std::string& interface, const std::string& method,
                               const Glib::VariantContainerBase& parameters, int timeout_ms) const
{
    return callMethod(client(), options_.busName, path, interface, method, parameters, timeout_ms);
}

CallResult DaemonProcess::get(const std::string& path, const std::string& interface,
                              const std::string& property) const
{
    return getProperty(client(), options_.busName, path, interface, property);
}

Glib::VariantBase DaemonProcess::property(const std::string& path, const std::string& interface,
                                          const std::string& name) const
{
    const CallResult result = get(path, interface, name);
    // A failed read gives an empty variant, so the caller must check for one before using the
    // value; get() keeps the error.
    if (!result.ok)
        return {};
    // The reply is a tuple with one boxed value: child 0 is the box, and get() takes the
    // property's value out of it.
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return boxed.get();
}

// Works only for a daemon started as a program, as process() throws for a loop. SIGSTOP cannot be
// caught or ignored by the daemon.
Hung::Hung(DaemonProcess& daemon) : daemon_(daemon)
{
    daemon_.process().signal(SIGSTOP);
    // The signal is delivered asynchronously: what the test sends from now
    // on must meet a process that stands still.
    const auto deadline = Clock::now() + scaled(std::chrono::seconds(5));
    while (!stoppedOrGone(daemon_.process().pid()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Hung::resume()
{
    // Only the first call sends SIGCONT; later ones do nothing.
    if (stopped_)
        daemon_.process().signal(SIGCONT);
    stopped_ = false;
}

}  // namespace testtools
