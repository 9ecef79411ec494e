#pragma once

#include <optional>
#include <string>

namespace framework::configuration {

// The content of the regular file at `path`, read without waiting: the file
// is opened non-blocking and read only when it is a regular one, so that
// whatever stands at its place (a FIFO that would hold the caller until a
// writer came, a device, a directory) is never waited on. Nothing when
// there is no file, or it is no regular file, or it cannot be opened or
// read; `error` then says why ("not a regular file", the strerror text), and
// stays empty when there is simply no file. Any thread.
std::optional<std::string> readRegularFile(const std::string& path, std::string& error);

}  // namespace framework::configuration
