// load_logger: a stand-in for the board's load logger (/usr/bin/load_logger)
// that vigild starts when the CPU load leaves its OK band.
//
// It records how it was started and stays, with one child of its own (the
// grandchild of vigild), until it is told to end or killed:
//
//   <dir>/load_logger.<pid>.record    written once, atomically (rename):
//       pid N / ppid N / pgid N / sid N / grandchild N
//       arg <each argument, argv[0] first>
//       env <each environment entry>
//   <dir>/load_logger.stop            when it appears, both processes end (0)
//
// <dir> is the directory of the program file itself, so a test copies the
// program into a temporary directory of its own and finds the records there.
// Both processes end by themselves after 120 s, should a test leave them.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string ownDirectory()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string file(path, static_cast<size_t>(length));
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

bool exists(const std::string& file)
{
    return ::access(file.c_str(), F_OK) == 0;
}

// Waits until the stop file appears or 120 s have passed.
void stay(const std::string& stopFile)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!exists(stopFile) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string dir = ownDirectory();
    const std::string stopFile = dir + "/load_logger.stop";

    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
        std::perror("load_logger: fork");
        return 1;
    }
    if (grandchild == 0) {
        stay(stopFile);
        ::_exit(0);
    }

    const std::string record = dir + "/load_logger." + std::to_string(::getpid()) + ".record";
    {
        std::ofstream out(record + ".tmp", std::ios::trunc);
        out << "pid " << ::getpid() << "\nppid " << ::getppid() << "\npgid " << ::getpgrp() << "\nsid "
            << ::getsid(0) << "\ngrandchild " << grandchild << "\n";
        for (int i = 0; i < argc; ++i)
            out << "arg " << argv[i] << "\n";
        for (char** entry = environ; *entry != nullptr; ++entry)
            out << "env " << *entry << "\n";
        if (!out.flush())
            return 1;
    }
    if (std::rename((record + ".tmp").c_str(), record.c_str()) != 0)
        return 1;

    stay(stopFile);
    int status = 0;
    while (::waitpid(grandchild, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
