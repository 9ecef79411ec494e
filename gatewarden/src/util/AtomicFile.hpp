#pragma once

#include <string>

namespace gatewarden {

// Replaces the file at `path` with `content` so that a crash at any moment
// leaves either the old or the new content: the text goes to a fresh
// temporary file beside it, which is flushed to disk and then renamed over
// `path`; the directory is synced afterwards. The temporary file is removed
// again when a step fails.
//
// Returns an empty string on success, else the text of the failure (the
// failing step and strerror), for the caller's log line.
std::string writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace gatewarden
