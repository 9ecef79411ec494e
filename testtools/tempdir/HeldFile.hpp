#pragma once

// Holds a daemon at the start, where it reads a stored file: the file is a
// named pipe, so the daemon's read waits until the test releases it with the
// content. Meanwhile the test looks at what the daemon already does (owns it
// its name? answers it calls? sends it to its peers?) before its stored state
// is loaded. On release the path becomes a regular file with the same
// content, so a later read or a restart finds an ordinary file.
//
// A daemon that never opens the file is not held; opened() tells. Use from
// one thread.

#include "Deadline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace testtools {

class HeldFile {
public:
    // Makes `path` a named pipe (replacing a file there).
    explicit HeldFile(std::string path) : path_(std::move(path))
    {
        ::unlink(path_.c_str());
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
    }
    // A pipe still held is opened for writing and closed empty, so that a
    // daemon that waits in its read is not left hanging.
    ~HeldFile()
    {
        if (writer_ < 0 && !released_)
            writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer_ >= 0)
            ::close(writer_);
        if (!released_)
            ::unlink(path_.c_str());
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Waits until a reader has opened the pipe (the daemon is held in its
    // read); false after `timeout` (a deadline, with the build's margin:
    // testtools/wait/Deadline.hpp).
    bool opened(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        while (writer_ < 0) {
            // Without a reader a non-blocking open for writing fails (ENXIO).
            writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer_ >= 0)
                break;
            if (errno != ENXIO)
                throw std::system_error(errno, std::generic_category(), "open " + path_);
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Lets the held read go on with `content`, once the reader is there
    // (std::runtime_error when none comes within `timeout`); the path is a
    // regular file with `content` from then on.
    void release(const std::string& content, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        if (!opened(timeout))
            throw std::runtime_error("nothing opened " + path_ + " for reading");
        // The reader keeps the pipe it opened; the path itself becomes a
        // regular file before the reader sees its end.
        const std::string file = path_ + ".held";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out.flush())
                throw std::runtime_error("cannot write " + file);
        }
        if (std::rename(file.c_str(), path_.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename " + file);
        // A reader killed meanwhile must not end the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        const int flags = ::fcntl(writer_, F_GETFL);
        ::fcntl(writer_, F_SETFL, flags & ~O_NONBLOCK);
        std::size_t written = 0;
        while (written < content.size()) {
            const ssize_t n = ::write(writer_, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the reader went away: it ends (or was killed) anyway
            written += static_cast<std::size_t>(n);
        }
        ::close(writer_);
        writer_ = -1;
        released_ = true;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int writer_ = -1;  // the pipe's writing end, once a reader is there
    bool released_ = false;
};

}  // namespace testtools
