#pragma once

#include <string>
#include <vector>

namespace testtools {

// One entry as the logger handed it to the journal, message formatted.
struct JournalEntry {
    int priority = 0;
    std::string file;      // "CODE_FILE=..."
    std::string line;      // "CODE_LINE=..."
    std::string function;  // "log"
    std::string message;
};

// Captures every journal entry of the process while it exists (there is no
// journald on CI machines). One capture at a time; the destructor routes
// logging back to the journal.
class JournalCapture {
public:
    JournalCapture();
    ~JournalCapture();
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;

    std::vector<JournalEntry> entries() const;

    // Messages of one priority, or of all when priority is negative.
    std::vector<std::string> messages(int priority = -1) const;

    // Whether an entry with exactly this priority and message was captured.
    bool contains(int priority, const std::string& message) const;

    void clear();
};

}  // namespace testtools
