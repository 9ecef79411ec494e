#pragma once

// Seams of vigild for the tests: syslog messages and trace lines are
// captured in memory instead of reaching syslog and the journal, and
// bzip2 files are read back.
//
// While no capture object lives, trace lines of the test process are
// dropped. Main thread only.

#include <string>
#include <utility>
#include <vector>

namespace vigildtest {

// Syslog messages (priority, "[word] text") written while it lives.
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    const std::vector<std::pair<int, std::string>>& messages() const;
    void clear();
};

// Trace lines written while it lives.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    const std::vector<std::string>& lines() const;
};

// The decompressed content of a bzip2 file; throws std::runtime_error when
// it cannot be read or is not a complete bzip2 stream.
std::string bunzip(const std::string& path);

}  // namespace vigildtest
