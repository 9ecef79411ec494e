#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testtools {

// One record as the logger handed it to the journal, message formatted.
struct JournalEntry {
    int priority = 0;
    std::string file;      // "CODE_FILE=..."
    std::string line;      // "CODE_LINE=..."
    std::string function;  // "log", "morvendLogger", the caller's, ...
    std::string message;
};

// Captures, while it exists, every journal record of the process: those of
// the daemons' logger (framework/Logger.hpp, at every priority: the capture
// lowers the threshold to debug) and those of libkex's journal function.
// There is no journald on CI machines. Captures may nest: each sees the
// records written during its life. When the last one goes, the journal
// sinks and the threshold are as before the first. Records written to a
// console (Logger::setConsole) do not reach the journal and are not seen.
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

    // Number of entries with exactly this message (and priority, when not
    // negative).
    std::size_t count(const std::string& message, int priority = -1) const;

    // Number of entries whose message contains `text`.
    std::size_t countContaining(const std::string& text) const;

    void clear();

    // Called by the capturing sinks (any thread).
    void add(JournalEntry entry);

private:
    mutable std::mutex mutex_;  // guards entries_
    std::vector<JournalEntry> entries_;
};

// The former name of a capture in the daemons' tests: the same capture, with
// the records as (priority, message) pairs.
class LogRecorder : public JournalCapture {
public:
    std::vector<std::pair<int, std::string>> records() const;
};

}  // namespace testtools
