/*
 * Starts programs, follows them to their end and collects what they write, either as an object
 * whose child writes to a file or as one command read through two pipes. Both ways start the
 * program with spawn() and wait with waitUntil(), which looks without blocking until a deadline. A
 * child can be reaped only once, so the object keeps the status it got. From then on the pid must
 * not be signalled or waited for, as the kernel may give it to another process.
 */
#include "ChildProcess.hpp"

#include "Deadline.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testtools {

namespace {

using Clock = std::chrono::steady_clock;

// The default argument is evaluated at each call, so it picks up the errno of the system call that
// has just failed. Code that finds an error without such a call passes the number itself, as
// findProgram() does with ENOENT.
std::system_error systemError(const std::string& what, int error = errno)
{
    return std::system_error(error, std::generic_category(), what);
}

// Owner of one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held so far before taking the new one; without an argument it closes
    // early, which runCommand() needs for its write ends.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The search runs before the fork, so a missing program is reported as an exception and not as an
// exit status. An empty PATH entry means the current directory: with "/a::/b" the name x is tried
// as /a/x, ./x and /b/x.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw systemError("program not found: " + name, ENOENT);
}

// Inherited entries with an overridden key are left out first, so that the child does not see the
// same variable twice.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (overrides.count(key) == 0)
            env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : overrides)
        env.push_back(key + "=" + value);
    return env;
}

// The result points into the strings themselves: they must stay alive and unchanged until execve
// has used them. The null pointer marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Starts the program; the child only makes async-signal-safe calls between
// fork and exec, because the test process runs GLib threads.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
            int outFd, int errFd, int passFd)
{
    if (argv.empty())
        throw std::invalid_argument("ChildProcess: empty argument list");
    // Everything that allocates memory happens before the fork: another thread may hold the
    // allocator's lock at that moment, and in the child nobody would release it.
    std::string program = findProgram(argv.front());
    std::vector<std::string> env = buildEnvironment(environment);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(env);
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0)
        throw systemError("fork");
    // The child leaves through _exit, which does not run the test's exit handlers or flush its
    // copied stdio buffers a second time.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that ends after prctl. If the parent was gone
        // before that, the child has a new parent by now and must end by itself.
        if (::getppid() != parent)
            ::_exit(127);
        if (outFd >= 0)
            ::dup2(outFd, STDOUT_FILENO);
        if (errFd >= 0)
            ::dup2(errFd, STDERR_FILENO);
        if (passFd >= 0) {
            // dup2 of a descriptor onto itself changes nothing and would leave a close-on-exec
            // flag set, so for 3 the flag is cleared directly. In the other case the copy made by
            // dup2 has no such flag.
            if (passFd == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(passFd, 3);
        }
        // Descriptor 3 survives only when one was passed. With passFd 7, 7 is copied to 3 and then
        // closed along with everything from 4 up.
        int firstToClose = passFd >= 0 ? 4 : 3;
        // Where the kernel does not offer close_range, the descriptors below 1024 are closed one
        // by one.
        if (::syscall(SYS_close_range, firstToClose, ~0U, 0) != 0) {
            for (int fd = firstToClose; fd < 1024; ++fd)
                ::close(fd);
        }
        // A test may block signals in its threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    return pid;
}

// A child ended by SIGABRT (6) gives 134.
ExitStatus toExitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child to end within the deadline; the wait status or nothing.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline)
{
    // A pidfd becomes readable when the process ends, so poll wakes at once. If none can be had,
    // the loop sleeps in steps of at most 5 ms instead.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        // The child is looked at before the clock, so a deadline that has already passed still
        // gets one look; running() relies on this with its time-out of 0.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            throw systemError("waitpid");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The rest is cut to whole milliseconds, so less than 1 ms left counts as expired.
        if (left.count() <= 0)
            return std::nullopt;
        if (pidfd.get() >= 0) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

// A file that cannot be opened gives an empty text.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : outputPath_(options.outputPath)
{
    // Both output streams share this one open file and thus its write position, so neither
    // overwrites the other. The test's own descriptor is closed when the constructor returns.
    Fd output;
    if (!outputPath_.empty()) {
        output.reset(::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (output.get() < 0)
            throw systemError("open " + outputPath_);
    }
    pid_ = spawn(std::move(argv), options.environment, output.get(), output.get(), options.passFd);
}

ChildProcess::~ChildProcess()
{
    if (status_ || pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal to the test may interrupt the wait; it is repeated so that no zombie stays behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::running()
{
    return !waitFor(std::chrono::milliseconds(0)).has_value();
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout)
{
    // Once the status is known it is returned from here; a second waitpid for a reaped child would
    // fail and throw.
    if (!status_) {
        if (auto status = waitUntil(pid_, Clock::now() + scaled(timeout)))
            status_ = toExitStatus(*status);
    }
    return status_;
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds timeout)
{
    if (status_)
        return *status_;
    ::kill(pid_, SIGTERM);
    if (auto status = waitFor(timeout))
        return *status;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be handled, but the end still takes a moment to show; -1 means that it was
    // not seen in this time.
    return waitFor(std::chrono::seconds(5)).value_or(-1);
}

void ChildProcess::signal(int signalNumber)
{
    if (!status_)
        ::kill(pid_, signalNumber);
}

std::string ChildProcess::output() const
{
    return outputPath_.empty() ? std::string() : readFile(outputPath_);
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout)
{
    if (outputPath_.empty())
        return false;
    // A daemon's log grows by a line per frame or call at debug level: each
    // look reads only what was added since the one before (the file is only
    // appended to), and searches from where the text could begin.
    std::ifstream in(outputPath_, std::ios::binary);
    std::string seen;
    std::size_t searched = 0;
    auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        // Reaching the end of the file sets the stream's end and fail flags, and without clearing
        // them later reads would not see new text.
        in.clear();
        char buffer[8192];
        // The last, partly filled read counts as failed, yet gcount() tells how many bytes it
        // brought.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
            seen.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (seen.find(text, searched) != std::string::npos)
            return true;
        // Keeps back one character less than the text's length, as the text may be split between
        // two looks: with 100 characters seen and a text of 5, the next search starts at 96.
        searched = seen.size() >= text.size() ? seen.size() - text.size() + 1 : 0;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& environment)
{
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        throw systemError("pipe2");
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        throw systemError("pipe2");
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    pid_t pid = spawn(argv, environment, outWrite.get(), errWrite.get(), -1);
    // As long as the test holds the write ends itself, the reads below would never report the end
    // of the output.
    outWrite.reset();
    errWrite.reset();

    CommandResult result;
    auto deadline = Clock::now() + scaled(timeout);
    bool outOpen = true, errOpen = true;
    char buffer[4096];
    // Both pipes are emptied in the same loop, because a child that blocks on one full pipe would
    // never get to finish the other.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        // poll skips an entry with a negative descriptor, so a pipe that has ended no longer wakes
        // the loop.
        pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                         {errOpen ? errRead.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    // The same deadline covers reading and waiting. If a process left behind by the command keeps
    // a pipe open, reading goes on until the deadline, and the command's own status is still found
    // here.
    auto status = waitUntil(pid, deadline);
    // The output read up to the kill stays in the result.
    if (!status) {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        result.status = -1;
        return result;
    }
    result.status = toExitStatus(*status);
    return result;
}

}  // namespace testtools
