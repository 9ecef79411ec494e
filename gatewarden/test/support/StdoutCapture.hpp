#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace gatewarden::test {

// Sends file descriptor 1 into a temporary file for as long as it lives;
// text() returns what was written so far. Restores standard output after.
class StdoutCapture {
public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
      throw std::runtime_error("cannot capture standard output");
    }
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    off_t offset = 0;
    while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

private:
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace gatewarden::test

namespace gatewarden::test {

// What `action` writes to standard output. Assertions belong outside the
// action: a failure message printed while capturing would vanish.
template <typename Action>
std::string captureStdout(Action&& action) {
  StdoutCapture capture;
  action();
  return capture.text();
}

}  // namespace gatewarden::test
