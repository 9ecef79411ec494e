#include "tessard/src/configuring/AtomicFile.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace configuring {

namespace {

[[noreturn]] void fail(const std::string& step, const std::string& file)
{
    throw std::system_error(errno, std::generic_category(), step + " " + file);
}

// Owns a file descriptor; close() reports the error that a deferred write
// may only show at close time.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

void writeSynced(const std::string& file, const std::string& text)
{
    // 0666 before the umask, as for any file a program creates for writing.
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        fail("cannot create", file);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write", file);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        fail("cannot sync", file);
    if (!fd.close())
        fail("cannot close", file);
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    try {
        writeSynced(temporary, text);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            fail("cannot rename " + temporary + " to", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Makes the rename itself durable. The new content is in place either
    // way, so a directory that cannot be synced is no failure of the write.
    std::string directory = std::filesystem::path(path).parent_path().string();
    Descriptor dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

}  // namespace configuring
