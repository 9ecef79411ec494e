/*
 * Reads a whole file into memory through a single descriptor, so the type check and the reads
 * concern the same file even if the path is replaced in between.
 */
#include "framework/configuration/RegularFile.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace framework::configuration {

namespace {

// Closes the descriptor it holds on every way out.
struct Descriptor {
    const int fd;
    ~Descriptor()
    {
        // A failed open leaves -1 here, which is no descriptor to close.
        if (fd >= 0)
            ::close(fd);
    }
};

std::string lastError() { return std::generic_category().message(errno); }

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::string& error)
{
    error.clear();
    const Descriptor opened{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (opened.fd < 0) {
        if (errno != ENOENT)
            error = lastError();
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0) {
        // The text is taken before returning, since the close on the way out may change errno.
        error = lastError();
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(opened.fd, buffer, sizeof buffer);
        if (got == 0)
            return content;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = lastError();
            return std::nullopt;
        }
        // Only the bytes just read are added: 5000 bytes may come as 4096, then 904, then 0 to
        // end.
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace framework::configuration
