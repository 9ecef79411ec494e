#pragma once

// Journal entries of sealsmith. Every entry carries the source file and line
// of its caller and a function field that names the step of the tool
// ("main", "createCaKeypair", "createServerKeypair"), so that operators can
// filter a run's progress by it. The message is passed as the single argument
// of the format "%s" and is never interpreted as a format.
//
// Entries go through logging::journalPrintFunction(), so a test captures them
// with testtools::JournalCapture.

#include <string>

namespace sealsmith {

void journal(int priority, const char* function, const std::string& message, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());

}  // namespace sealsmith
