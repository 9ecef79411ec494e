#pragma once

#include <string>

namespace configuring {

// Replaces the file at `path` with `text` so that a crash at any moment
// leaves either the old or the new content: the text goes into a temporary
// file beside it ("<path>.tmp"), which is synced and then renamed over the
// old file; the directory is synced afterwards. Throws std::system_error
// naming the failed step and file; the old file is then untouched and the
// temporary file removed.
void writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace configuring
