#pragma once

#include <string>
#include <sys/types.h>

namespace framework::configuration {

// The one atomic file writer of the daemons (morvend, gatewarden, lumend,
// quellan, tessard, plaqued). Replaces the file at `path` with `content` so
// that a crash at any moment leaves either the old or the new content, and
// no temporary file for good:
//
// - The text goes to an unnamed file in the directory of `path` (O_TMPFILE),
//   which is flushed to disk, linked in as "<file>.tmp.<pid>.<n>" and
//   renamed over `path`; the directory is synced afterwards. A crash before
//   the link leaves nothing behind.
// - Where the filesystem has no unnamed files, the temporary file is named
//   from the start (created exclusively), with the same steps after it.
// - A named temporary file is locked (flock) by its writer until the
//   rename. Before each write, every temporary file of `path` that no
//   writer holds is removed: what a crash left between naming and rename
//   lives only until the file is written again. One process writes a given
//   file (its threads may share it).
// - A symbolic link at `path` is written through: the file it points to is
//   replaced and the link stays (a dangling link is replaced itself).
// - The new file is created with mode 0666 before the umask. When a step
//   fails the old file is untouched and the temporary file removed.
//
// Any thread. Returns an empty string on success, else the strerror text of
// the failing step, for the caller's log line (which names the file).
std::string writeFileAtomically(const std::string& path, const std::string& content);

// The same with exactly the given permission bits for the new file, whatever
// the umask (the temporary file is readable by its owner only until then;
// e.g. the bits of the file it replaces, so that a private file stays so).
std::string writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// How the temporary file is made: unnamed where the filesystem allows it,
// or named from the start (the way of filesystems without O_TMPFILE, for
// tests of it on any filesystem).
enum class TemporaryFile { UnnamedWherePossible, Named };

// writeFileAtomically with the given way of making the temporary file;
// `mode` as above, or -1 for 0666 before the umask.
std::string writeFileAtomically(const std::string& path, const std::string& content, long mode,
                                TemporaryFile temporary);

}  // namespace framework::configuration
