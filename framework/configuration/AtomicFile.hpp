#pragma once

#include <string>

namespace morvend::configuration {

// Replaces the file at `path` with `content` so that a crash at any point
// leaves either the old or the new file: a temporary file beside it (mode
// 0644), fsync, rename over the old one, fsync of the directory. Returns the
// error text (strerror of the failing step), empty on success; on failure
// the old file is untouched and no temporary file is left.
std::string writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace morvend::configuration
