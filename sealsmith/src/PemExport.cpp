#include "PemExport.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sealsmith {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (close can report a failed write).
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

// A name in the directory that no one else uses while it exists; removed
// when the object goes unless it has been renamed away.
class TemporaryFile {
public:
    TemporaryFile(int directoryFd, const std::string& directory, const std::string& finalName)
        : directoryFd_(directoryFd)
    {
        static std::random_device randomDevice;
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = "." + finalName + "." + std::to_string(randomDevice());
            const int fd = ::openat(directoryFd_, name_.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
            if (fd >= 0) {
                fd_.emplace(fd);
                return;
            }
            if (errno != EEXIST)
                fail("cannot create", directory + "/" + name_);
        }
        fail("cannot create a temporary file for", directory + "/" + finalName, EEXIST);
    }
    ~TemporaryFile()
    {
        if (!name_.empty())
            ::unlinkat(directoryFd_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Writes `size` bytes, then the line break, to disk and closes the file.
    void write(const uint8_t* data, size_t size, const std::string& path)
    {
        if (::fchmod(fd_->get(), S_IRUSR | S_IWUSR) != 0)
            fail("cannot set the mode of", path);
        writeAll(data, size, path);
        const uint8_t lineBreak = '\n';
        writeAll(&lineBreak, 1, path);
        if (::fsync(fd_->get()) != 0)
            fail("cannot flush", path);
        if (fd_->close() != 0)
            fail("cannot close", path);
    }

    const std::string& name() const { return name_; }
    // The file now has another name; nothing to remove.
    void release() { name_.clear(); }

private:
    void writeAll(const uint8_t* data, size_t size, const std::string& path)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd_->get(), data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("cannot write", path);
            done += static_cast<size_t>(n);
        }
    }

    int directoryFd_;
    std::string name_;
    std::optional<FileDescriptor> fd_;
};

// What was at a final name before the export: nothing, a file with a second
// name through which it can be put back, or a file that cannot get one (a
// hard link refused, e.g. a file of another owner under protected_hardlinks).
struct Previous {
    bool exists = false;
    std::optional<std::string> backupName;
};

Previous keepPrevious(int directoryFd, const std::string& finalName)
{
    static std::random_device randomDevice;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "." + finalName + ".old." + std::to_string(randomDevice());
        if (::linkat(directoryFd, finalName.c_str(), directoryFd, name.c_str(), 0) == 0)
            return {true, name};
        if (errno == ENOENT)
            return {false, std::nullopt};
        if (errno != EEXIST)
            break;
    }
    return {true, std::nullopt};
}

}  // namespace

void exportPemPair(const std::string& directory, const std::string& name, const std::string& certificatePem,
                   const SecretText& privateKeyPem)
{
    FileDescriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() < 0)
        fail("cannot open directory", directory);
    const std::string certificateName = name + ".cert";
    const std::string keyName = name + ".key";
    const std::string certificatePath = directory + "/" + certificateName;
    const std::string keyPath = directory + "/" + keyName;

    TemporaryFile certificate(directoryFd.get(), directory, certificateName);
    certificate.write(reinterpret_cast<const uint8_t*>(certificatePem.data()), certificatePem.size(),
                      certificatePath);
    TemporaryFile key(directoryFd.get(), directory, keyName);
    key.write(privateKeyPem.data(), privateKeyPem.size(), keyPath);

    const Previous previous = keepPrevious(directoryFd.get(), certificateName);
    auto dropBackup = [&] {
        if (previous.backupName)
            ::unlinkat(directoryFd.get(), previous.backupName->c_str(), 0);
    };
    if (::renameat(directoryFd.get(), certificate.name().c_str(), directoryFd.get(), certificateName.c_str()) != 0) {
        const int error = errno;
        dropBackup();
        fail("cannot replace", certificatePath, error);
    }
    certificate.release();
    if (::renameat(directoryFd.get(), key.name().c_str(), directoryFd.get(), keyName.c_str()) != 0) {
        const int error = errno;
        if (previous.backupName)
            ::renameat(directoryFd.get(), previous.backupName->c_str(), directoryFd.get(), certificateName.c_str());
        else if (!previous.exists)
            ::unlinkat(directoryFd.get(), certificateName.c_str(), 0);
        fail("cannot replace", keyPath, error);
    }
    key.release();
    dropBackup();
    if (::fsync(directoryFd.get()) != 0)
        fail("cannot flush directory", directory);
}

}  // namespace sealsmith
