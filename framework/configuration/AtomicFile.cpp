#include "framework/configuration/AtomicFile.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvend::configuration {
namespace {

// Owns one file descriptor.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; returns false when close reports an error.
  bool close() {
    if (fd_ < 0) {
      return true;
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

private:
  int fd_;
};

// The callers name the file in their log lines: the text is strerror's.
std::string failure() { return std::strerror(errno); }

// A name beside `path` that no other writer of this process uses.
std::string temporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// `mode` < 0: 0666 before the umask, the same permissions as a file opened
// for writing. Otherwise the file is created readable by its owner only and
// then given exactly `mode`, whatever the umask.
std::string writeTemporary(const std::string& tmp, const std::string& content, long mode) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode < 0 ? 0666 : 0600));
  if (!fd.valid()) {
    return failure();
  }
  if (mode >= 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return failure();
  }
  if (!writeAll(fd.get(), content)) {
    return failure();
  }
  if (::fsync(fd.get()) != 0) {
    return failure();
  }
  if (!fd.close()) {
    return failure();
  }
  return {};
}

std::string writeAtomically(const std::string& path, const std::string& content, long mode) {
  const std::string tmp = temporaryName(path);
  std::string error = writeTemporary(tmp, content, mode);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = failure();
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return error;
  }
  // The rename itself is durable only once the directory is synced; a failure
  // here leaves the new content in place, so it is not reported.
  Fd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) {
    ::fsync(dir.get());
  }
  return {};
}

}  // namespace

std::string writeFileAtomically(const std::string& path, const std::string& content) {
  return writeAtomically(path, content, -1);
}

std::string writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  return writeAtomically(path, content, static_cast<long>(mode & 07777));
}

}  // namespace morvend::configuration
