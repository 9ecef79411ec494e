#include "framework/configuration/AtomicFile.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace framework::configuration {
namespace {

// Owns one file descriptor.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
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

// Exclusive names a few times over: a name left by a crashed process of the
// same pid may still be in the way.
constexpr int kNameTries = 8;

const char kTemporaryInfix[] = ".tmp.";

// The file that is replaced: `path`, or what a symbolic link there points to.
struct Target {
  std::string path;
  std::string directory;
  std::string name;  // the last component, for the temporary names
};

Target resolve(const std::string& path) {
  Target target{path, {}, {}};
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) {
      target.path = real.get();
    }
  }
  const auto slash = target.path.rfind('/');
  if (slash == std::string::npos) {
    target.directory = ".";
    target.name = target.path;
  } else {
    target.directory = slash == 0 ? "/" : target.path.substr(0, slash);
    target.name = target.path.substr(slash + 1);
  }
  return target;
}

// "<file>.tmp.<pid>.<n>", a name beside the file that no other writer uses.
std::string temporaryPath(const Target& target) {
  static std::atomic<unsigned> counter{0};
  return target.path + kTemporaryInfix + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `entry` is "<name>.tmp.<digits>.<digits>".
bool isTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = name + kTemporaryInfix;
  if (entry.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const std::string rest = entry.substr(prefix.size());
  const auto dot = rest.find('.');
  return dot != std::string::npos && allDigits(rest.substr(0, dot)) && allDigits(rest.substr(dot + 1));
}

struct ClosesDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Removes the temporary files of the target that no writer holds: a live
// writer keeps its lock from before the name appears until the rename, so
// an unlocked one was left by a crash (or by a failed unlink). Files whose
// lock cannot be tested stay.
void removeStaleTemporaries(const Target& target) {
  const std::unique_ptr<DIR, ClosesDirectory> directory(::opendir(target.directory.c_str()));
  if (!directory) {
    return;
  }
  const int directoryFd = ::dirfd(directory.get());
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string entryName = entry->d_name;
    if (!isTemporaryOf(entryName, target.name)) {
      continue;
    }
    Fd file(::openat(directoryFd, entryName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Still the file that was locked (a rename may have moved it on).
    struct stat locked {};
    struct stat named {};
    if (::fstat(file.get(), &locked) == 0 &&
        ::fstatat(directoryFd, entryName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      ::unlinkat(directoryFd, entryName.c_str(), 0);
    }
  }
}

// Serialises the search for stale temporary files with the making of new
// ones in this process, so that a named file is never seen before its
// writer has locked it.
std::mutex& creationMutex() {
  static std::mutex mutex;
  return mutex;
}

// The temporary file being written: its descriptor and, once it has one,
// its name (removed again unless it was renamed over the target).
class Temporary {
public:
  Temporary() = default;
  ~Temporary() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  Fd fd;
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  // After the rename: the name is the target's now.
  void renamed() { path_.clear(); }

private:
  std::string path_;
};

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

bool lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// `mode` < 0: 0666 before the umask. Otherwise readable by the owner only
// until it gets exactly `mode`.
mode_t creationMode(long mode) { return mode < 0 ? 0666 : 0600; }

enum class Made { Yes, Unsupported, Failed };

// An unnamed file in the target's directory.
Made makeUnnamed(const Target& target, long mode, Temporary& temporary) {
  temporary.fd.reset(::open(target.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, creationMode(mode)));
  if (temporary.fd.valid()) {
    return Made::Yes;
  }
  // Filesystems (and kernels) without unnamed files answer one of these.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    return Made::Unsupported;
  }
  return Made::Failed;
}

// A named, locked file beside the target.
Made makeNamed(const Target& target, long mode, Temporary& temporary) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string path = temporaryPath(target);
    temporary.fd.reset(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creationMode(mode)));
    if (!temporary.fd.valid()) {
      if (errno == EEXIST) {
        continue;
      }
      return Made::Failed;
    }
    temporary.setPath(std::move(path));
    return lock(temporary.fd.get()) ? Made::Yes : Made::Failed;
  }
  return Made::Failed;
}

// Gives the written unnamed file its temporary name, locked before the name
// appears.
bool linkUnnamed(const Target& target, Temporary& temporary) {
  if (!lock(temporary.fd.get())) {
    return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(temporary.fd.get());
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string path = temporaryPath(target);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary.setPath(std::move(path));
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

bool fill(int fd, const std::string& content, long mode) {
  if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return false;
  }
  return writeAll(fd, content) && ::fsync(fd) == 0;
}

std::string writeAtomically(const std::string& path, const std::string& content, long mode,
                            TemporaryFile kind) {
  const Target target = resolve(path);
  Temporary temporary;
  Made made = Made::Unsupported;
  {
    const std::lock_guard<std::mutex> creating(creationMutex());
    removeStaleTemporaries(target);
    if (kind == TemporaryFile::UnnamedWherePossible) {
      made = makeUnnamed(target, mode, temporary);
    }
    if (made == Made::Unsupported) {
      made = makeNamed(target, mode, temporary);
    }
  }
  if (made != Made::Yes) {
    return failure();
  }
  if (!fill(temporary.fd.get(), content, mode)) {
    return failure();
  }
  if (temporary.path().empty() && !linkUnnamed(target, temporary)) {
    return failure();
  }
  if (::rename(temporary.path().c_str(), target.path.c_str()) != 0) {
    return failure();
  }
  temporary.renamed();
  // Written and synced: closing (which drops the lock) cannot lose the text.
  temporary.fd.close();
  // The rename itself is durable only once the directory is synced; a failure
  // here leaves the new content in place, so it is not reported.
  Fd directory(::open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) {
    ::fsync(directory.get());
  }
  return {};
}

}  // namespace

std::string writeFileAtomically(const std::string& path, const std::string& content) {
  return writeAtomically(path, content, -1, TemporaryFile::UnnamedWherePossible);
}

std::string writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  return writeAtomically(path, content, static_cast<long>(mode & 07777), TemporaryFile::UnnamedWherePossible);
}

std::string writeFileAtomically(const std::string& path, const std::string& content, long mode,
                                TemporaryFile temporary) {
  return writeAtomically(path, content, mode < 0 ? -1 : (mode & 07777), temporary);
}

}  // namespace framework::configuration
