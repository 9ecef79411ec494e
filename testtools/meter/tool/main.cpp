// metersim: a smart meter on Modbus TCP (loopback only).
//
// Prints the port as the first line on stdout, then reads control lines on
// stdin and/or a FIFO (see "help") until "quit", end of stdin, SIGINT or
// SIGTERM.

#include <meter/ControlChannel.hpp>
#include <meter/MeterSimulator.hpp>

#include <boost/program_options.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace po = boost::program_options;

namespace {

// Runs one simulated meter from start-up to exit. parseOptions fills Options; main builds the
// meter and a ControlChannel on it, runs the start-up lines, and only then opens the FIFO and
// publishes the port. serveControl then waits on the signal descriptor, stdin and the FIFO in a
// single loop; both inputs go through a LineSource to the same ControlChannel, so control lines
// run one at a time. Bad usage or a failing start-up line exits with 2, an exception or a failed
// signalfd with 1.
struct Options {
    std::string model = "SDM630";
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string currents;
    bool anyUnit = false;
    std::vector<std::string> exec;
    std::string fifo;
    std::string portFile;
    bool noControl = false;
};

// Returns false when the program should end at once with `exitCode`.
bool parseOptions(int argc, char** argv, Options& options, int& exitCode)
{
    po::options_description description("Usage: metersim [options]\nOptions");
    description.add_options()
        ("help,h", "print this help and exit")
        ("model,m", po::value(&options.model)->default_value("SDM630"),
         "meter model: EM24, EM420, SDM630, 7KM2200 or the full name")
        ("host", po::value(&options.host)->default_value("127.0.0.1"), "listen address in 127.0.0.0/8")
        ("port,p", po::value(&options.port)->default_value(0), "TCP port; 0: a free one")
        ("currents,c", po::value(&options.currents), "initial phase currents in A: L1,L2,L3")
        ("any-unit", po::bool_switch(&options.anyUnit), "answer every unit id, not only the model's")
        ("exec,e", po::value(&options.exec)->composing(), "run a control line before serving (repeatable)")
        ("fifo", po::value(&options.fifo), "also read control lines from this FIFO (made if absent, removed at exit)")
        ("port-file", po::value(&options.portFile), "write the port to this file once listening")
        ("no-control", po::bool_switch(&options.noControl), "do not read stdin; serve until SIGINT or SIGTERM");
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, description), vm);
        // store only fills the map; notify copies the values into `options`, so the range check
        // below must come after it.
        po::notify(vm);
        if (vm.count("help") != 0) {
            std::cout << description << "\nControl lines: 'help' lists them.\n";
            exitCode = 0;
            return false;
        }
        // main narrows the port to 16 bits: without this check 65536 would become 0 and silently
        // pick a free port.
        if (options.port > 65535)
            throw po::error("port out of range");
    } catch (const po::error& e) {
        std::cerr << "metersim: " << e.what() << "\n" << description;
        exitCode = 2;
        return false;
    }
    return true;
}

// Written under a temporary name and renamed, so a reader sees all or nothing.
bool writePortFile(const std::string& path, std::uint16_t port)
{
    // The temporary file sits beside the target, hence on the same file system, which rename needs
    // to replace it in one step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out)
            return false;
    }
    // The block above has closed the stream by now, so the buffered text is in the file before it
    // gets its final name.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Reads lines from one descriptor and runs them.
class LineSource {
public:
    // The descriptor is borrowed: whoever opened it closes it.
    explicit LineSource(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    // Reads what is there and runs complete lines; false at end of input or quit.
    bool pump(metersim::ControlChannel& control)
    {
        char buffer[1024];
        // One read per call: a second could block on stdin. Bytes left over make the next poll
        // return at once.
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        // Text still in pending_ without its newline is not run.
        if (n == 0)
            return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        // A read may end inside a line: "ab\ncd" followed by "ef\n" runs "ab", then "cdef".
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Answers to FIFO lines go to stdout too; the flush gets them to a reader on a pipe
            // without delay.
            std::cout << control.execute(line) << std::flush;
            if (control.quitRequested())
                return false;
        }
        return true;
    }

private:
    int fd_;
    std::string pending_;
};

void serveControl(metersim::ControlChannel& control, int signalFd, bool withStdin, int fifoFd)
{
    LineSource input(STDIN_FILENO);
    LineSource fifo(fifoFd);
    for (;;) {
        // poll skips negative descriptors and reports no events for them, so -1 switches off stdin
        // or an unused FIFO.
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {withStdin ? STDIN_FILENO : -1, POLLIN, 0}, {fifoFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked first, so a stop signal wins over control lines that wait at the same time.
        if ((fds[0].revents & POLLIN) != 0)
            return;
        // A closed pipe may report POLLHUP without POLLIN; ignoring it would make the loop spin.
        // End of stdin stops the program even when a FIFO is in use.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !input.pump(control))
            return;
        // The FIFO is open for writing too, so it never reports end of input.
        if ((fds[2].revents & POLLIN) != 0 && !fifo.pump(control))
            return;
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
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a closed stdout then fails with an error instead of killing the process before
    // the FIFO is removed.
    std::signal(SIGPIPE, SIG_IGN);
    // signalfd delivers only blocked signals; unblocked, they would still end the process by their
    // default action.
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::cerr << "metersim: signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }

    // Declared outside the try block so that the clean-up below also runs after an exception.
    bool madeFifo = false;
    int fifoFd = -1;
    int status = 0;
    try {
        metersim::MeterOptions meterOptions;
        meterOptions.host = options.host;
        meterOptions.port = static_cast<std::uint16_t>(options.port);
        meterOptions.answerAnyUnitId = options.anyUnit;
        metersim::MeterSimulator meter(metersim::MeterModel::byName(options.model), meterOptions);
        metersim::ControlChannel control(meter);
        std::vector<std::string> lines = options.exec;
        if (!options.currents.empty()) {
            std::string spaced = options.currents;
            for (char& c : spaced)
                c = c == ',' ? ' ' : c;
            // "10,11,12" becomes "currents 10 11 12", placed first so that exec lines run after it
            // and can change the currents again.
            lines.insert(lines.begin(), "currents " + spaced);
        }
        for (const std::string& line : lines) {
            const std::string answer = control.execute(line);
            // rfind from position 0 matches only a prefix. Other answers are dropped, which keeps
            // the port the first line on stdout.
            if (answer.rfind("error: ", 0) == 0) {
                std::cerr << "metersim: '" << line << "': " << answer;
                ::close(signalFd);
                return 2;
            }
        }
        if (!options.fifo.empty()) {
            // Only a FIFO made here is removed at exit; one that was there before stays.
            if (::mkfifo(options.fifo.c_str(), 0600) == 0)
                madeFifo = true;
            else if (errno != EEXIST)
                throw std::runtime_error("cannot make FIFO " + options.fifo + ": " + std::strerror(errno));
            // With O_RDWR the open does not wait for a writer.
            fifoFd = ::open(options.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fifoFd < 0)
                throw std::runtime_error("cannot open FIFO " + options.fifo + ": " + std::strerror(errno));
        }
        // Takes the port from the meter, since options.port may be 0. The FIFO is already open, so
        // whoever sees the port can use it.
        if (!options.portFile.empty() && !writePortFile(options.portFile, meter.port()))
            throw std::runtime_error("cannot write " + options.portFile);
        std::cout << meter.port() << std::endl;
        serveControl(control, signalFd, !options.noControl, fifoFd);
    } catch (const std::exception& e) {
        std::cerr << "metersim: " << e.what() << "\n";
        status = 1;
    }
    if (fifoFd >= 0)
        ::close(fifoFd);
    if (madeFifo)
        ::unlink(options.fifo.c_str());
    ::close(signalFd);
    return status;
}
