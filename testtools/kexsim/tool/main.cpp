// kexsim: a simulated power board on a pseudo-terminal.
//
// Prints the device path as the first line on stdout, then reads control
// lines on stdin (see "help") until "quit", end of input, SIGINT or SIGTERM.

#include <kexsim/ControlChannel.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <boost/program_options.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace {

// Filled by po::notify() through the pointers in the option table. The numeric defaults there
// overwrite the ones here, so change both together; link and exec stay empty when not given.
struct Options {
    std::string link;
    bool session = false;
    unsigned stepMs = 2000;
    unsigned bootMs = 1000;
    unsigned timeoutScale = 1;
    std::size_t logLimit = 10000;
    bool verbose = false;
    bool noControl = false;
    std::vector<std::string> exec;
};

// Returns false when the program should end at once with `exitCode`.
bool parseOptions(int argc, char** argv, Options& options, int& exitCode)
{
    po::options_description description("Usage: kexsim [options]\nOptions");
    description.add_options()
        ("help,h", "print this help and exit")
        ("link,l", po::value(&options.link), "also make the symlink PATH to the device (removed at exit)")
        ("session,s", po::bool_switch(&options.session), "play the scripted charging session at start")
        ("step-ms", po::value(&options.stepMs)->default_value(2000), "period of a session step in ms")
        ("boot-ms", po::value(&options.bootMs)->default_value(1000), "deaf time of the board after a reboot in ms")
        ("timeout-scale", po::value(&options.timeoutScale)->default_value(1),
         "the board's communication time-out lasts this many times shorter")
        ("log-limit", po::value(&options.logLimit)->default_value(10000),
         "requests kept in the request log (the newest)")
        ("exec,e", po::value(&options.exec)->composing(), "run a control line before serving (repeatable)")
        ("verbose,v", po::bool_switch(&options.verbose), "log every request and reply to stderr")
        ("no-control", po::bool_switch(&options.noControl), "do not read stdin; serve until SIGINT or SIGTERM");
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, description), vm);
        // Only this call writes the parsed values into options; store() leaves them in vm.
        po::notify(vm);
        if (vm.count("help") != 0) {
            std::cout << description << "\nControl lines on stdin: 'help' lists them.\n";
            exitCode = 0;
            return false;
        }
    } catch (const po::error& e) {
        std::cerr << "kexsim: " << e.what() << "\n" << description;
        // Status 2 marks a usage error, as for a failing --exec line in main(); failures at run
        // time give 1.
        exitCode = 2;
        return false;
    }
    return true;
}

// The link is made under a temporary name and renamed over PATH, so a
// reader never sees a half-made link.
bool makeLink(const std::string& target, const std::string& link)
{
    // Same directory as the link, because rename() cannot cross file systems. A leftover of this
    // name is unlinked first, since symlink() fails on an existing path.
    const std::string temporary = link + ".kexsim-tmp";
    ::unlink(temporary.c_str());
    // rename() replaces an existing link in one step and is tried only after symlink() succeeded.
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
        std::cerr << "kexsim: cannot link " << link << ": " << std::strerror(errno) << "\n";
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it still points to our device.
void removeLink(const std::string& target, const std::string& link)
{
    char buffer[4096];
    // readlink() adds no terminating zero, so the string below is built from n. It returns -1 when
    // the path is gone or is no symlink, and then nothing is removed.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // Another process may have pointed the link at its own device since; that link must stay.
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target)
        ::unlink(link.c_str());
}

// Serves control lines until quit, end of input or a stop signal; without
// control only the stop signal ends it.
void serveControl(kexsim::ControlChannel& control, int signalFd, bool withControl)
{
    // Holds input that does not yet form a full line. After reading "state\nqu", "state" is
    // executed and "qu" waits here for the rest.
    std::string pending;
    for (;;) {
        // poll() skips a negative descriptor and leaves its revents 0, so without control the loop
        // wakes for the stop signal alone.
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {withControl ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before stdin, so a stop signal wins over waiting control lines. It is not read
        // from the descriptor: its arrival is enough.
        if ((fds[0].revents & POLLIN) != 0)
            return;
        // A closed pipe can report POLLHUP without POLLIN; going on to read() then yields 0, which
        // ends the loop as end of input.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read can bring several lines, so all complete ones are run before polling again.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Flushed for each line, because a program driving kexsim through a pipe waits for the
            // answer before it sends more.
            std::cout << control.execute(line) << std::flush;
            // Lines behind "quit" in the same read are dropped.
            if (control.quitRequested())
                return;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int exitCode = 0;
    if (!parseOptions(argc, argv, options, exitCode))
        return exitCode;

    // Stop signals arrive through a descriptor; blocked before the serving
    // thread starts so that it inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking also suspends the default action of both signals, which would end the process
    // before removeLink() could run.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a reader that closes our stdout causes a failed write instead of
    // killing the process, so the clean-up below still happens.
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::cerr << "kexsim: signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }

    try {
        std::mutex stderrMutex;  // guards std::cerr between the serving and the main thread
        kexsim::SimulatorOptions simulatorOptions;
        simulatorOptions.bootTime = std::chrono::milliseconds(options.bootMs);
        simulatorOptions.requestLogLimit = options.logLimit;
        simulatorOptions.comTimeoutScale = options.timeoutScale;
        if (options.verbose) {
            // The sink holds a reference to stderrMutex, which is declared before the simulator
            // and therefore destroyed after it.
            simulatorOptions.logSink = [&stderrMutex](const std::string& line) {
                std::lock_guard<std::mutex> lock(stderrMutex);
                std::cerr << "kexsim: " << line << std::endl;
            };
        }
        kexsim::PowerBoardSimulator simulator(std::move(simulatorOptions));
        kexsim::ControlChannel control(simulator);
        // Run before the device path is printed. Successful answers are not shown, so the path
        // stays the first line on stdout.
        for (const std::string& line : options.exec) {
            const std::string answer = control.execute(line);
            // A failing line ends the program before any link is made or path printed, so a caller
            // never meets a half-configured board.
            if (answer.rfind("error: ", 0) == 0) {
                std::cerr << "kexsim: --exec '" << line << "': " << answer;
                ::close(signalFd);
                return 2;
            }
        }
        // Made before the path is printed: whoever has read that line can already open the link.
        if (!options.link.empty() && !makeLink(simulator.devicePath(), options.link)) {
            ::close(signalFd);
            return 1;
        }
        if (options.session)
            simulator.startSession(std::chrono::milliseconds(options.stepMs));
        // std::endl flushes, which matters when stdout is a pipe and the starting program waits
        // for this line.
        std::cout << simulator.devicePath() << std::endl;

        serveControl(control, signalFd, !options.noControl);

        // Still inside the try block, as the simulator must be alive to give the path that
        // removeLink() compares with.
        if (!options.link.empty())
            removeLink(simulator.devicePath(), options.link);
    } catch (const std::exception& e) {
        std::cerr << "kexsim: " << e.what() << "\n";
        ::close(signalFd);
        return 1;
    }
    ::close(signalFd);
    return 0;
}
