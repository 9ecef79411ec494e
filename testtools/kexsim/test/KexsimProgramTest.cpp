// The kexsim program: device path on stdout, control lines on stdin, clean stop.

#include "Deadline.hpp"
#include "SlaveLine.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// kexsim as a child process with its stdin and stdout on pipes.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args{KEXSIM_PROGRAM};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, KEXSIM_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0)
            throw std::runtime_error("posix_spawn failed");
    }

    ~Program()
    {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
        ::close(output_);
    }

    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(timeout);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends a control line; returns the answer's lines up to and including "ok" or "error: ...".
    std::string command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "write failed";
        std::string answer;
        while (auto got = readLine()) {
            answer += *got + "\n";
            if (*got == "ok" || got->rfind("error: ", 0) == 0)
                break;
        }
        return answer;
    }

    void closeInput()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit code once the program has ended within the timeout.
    std::optional<int> exitCode(std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(timeout);
        while (!exitStatus_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                exitStatus_ = status;
            else if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            else
                std::this_thread::sleep_for(5ms);
        }
        if (!WIFEXITED(*exitStatus_))
            return -1;
        return WEXITSTATUS(*exitStatus_);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::optional<int> exitStatus_;
};

TEST(KexsimProgram, ServesTheDeviceItPrintsFirstUntilInputEnds)
{
    Program program({});
    const auto path = program.readLine();
    ASSERT_TRUE(path);
    SlaveLine line(*path);

    EXPECT_EQ(line.exchange("*status:36106\r", "\r\n"), "0,0,0,320,2300,0,0,0,0,5000,0,0,0,0:56426\r\n");
    EXPECT_EQ(program.command("set chargerState 2"), "ok\n");
    EXPECT_EQ(program.command("get chargerState"), "chargerState 2\nok\n");
    EXPECT_EQ(program.command("fault wrongcrc once"), "ok\n");
    EXPECT_EQ(line.exchange("*status:36106\r", "\r\n"), "2,0,0,320,2300,0,0,0,0,5000,0,0,0,0:4609\r\n");

    const std::string log = program.command("log");
    EXPECT_EQ(log.rfind("#0 ", 0), 0U) << log;
    EXPECT_NE(log.find("\n#1 "), std::string::npos) << log;
    EXPECT_EQ(program.command("frobnicate").rfind("error: ", 0), 0U);

    program.closeInput();
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(KexsimProgram, WithoutControlLinksTheDeviceAndStopsOnSigterm)
{
    char directory[] = "/tmp/kexsim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/ttyPB";

    Program program({"--link", link, "--no-control"});
    program.closeInput();  // no control: end of input does not stop it
    const auto path = program.readLine();
    ASSERT_TRUE(path);
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), *path);
    SlaveLine line(link);
    EXPECT_EQ(line.exchange("*enable:25156\r", "\r\n"), "RSP_OK\r\n");

    program.signal(SIGTERM);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_NE(::access(link.c_str(), F_OK), 0);
    ::rmdir(directory);
}

TEST(KexsimProgram, RunsExecLinesBeforeServing)
{
    Program program({"-e", "set revision 0AC", "--exec", "set crcActive 0"});
    const auto path = program.readLine();
    ASSERT_TRUE(path);
    SlaveLine line(*path);
    EXPECT_EQ(line.exchange("*getbasicinfo\r", ".\r\n"), "BR 0AC\r\nCS 0\r\n.\r\n");
    program.signal(SIGINT);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(KexsimProgram, RefusesABadExecLine)
{
    Program program({"--exec", "set bogus 1"});
    EXPECT_FALSE(program.readLine(2000ms));
    EXPECT_EQ(program.exitCode(), 2);
}

TEST(KexsimProgram, PlaysTheSessionGivenOnTheCommandLine)
{
    Program program({"--session", "--step-ms", "5"});
    ASSERT_TRUE(program.readLine());
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(5s);
    while (program.command("get chargeCycles") != "chargeCycles 1\nok\n" ||
           program.command("get pilotState") != "pilotState 0\nok\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "session did not end";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(program.command("get plugCycles"), "plugCycles 1\nok\n");
    EXPECT_EQ(program.command("quit"), "ok\n");
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
