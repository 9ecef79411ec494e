#pragma once

#include <string>
#include <sys/types.h>

namespace morvend::configuration {

// The one atomic file writer of the daemons (morvend, gatewarden, lumend,
// quellan, tessard). Replaces the file at `path` with `content` so that a
// crash at any moment leaves either the old or the new content: the text
// goes to a temporary file beside it whose name no other writer uses
// ("<path>.tmp.<pid>.<n>", created exclusively with mode 0666 before the
// umask), which is flushed to disk and renamed over `path`; the directory
// is synced afterwards. The temporary file is removed again when a step
// fails, and the old file is then untouched. Any thread.
//
// Returns an empty string on success, else the strerror text of the
// failing step, for the caller's log line (which names the file).
std::string writeFileAtomically(const std::string& path, const std::string& content);

// The same with exactly the given permission bits for the new file, whatever
// the umask (the temporary file is readable by its owner only until then;
// e.g. the bits of the file it replaces, so that a private file stays so).
std::string writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);

}  // namespace morvend::configuration
