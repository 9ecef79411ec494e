#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testtools {

// A pseudo-terminal pair for tests of serial-line code: the code under test
// opens slavePath() as its serial device, the test (or the power-board
// simulator) talks through the master side.
//
// The pair keeps its own descriptor of the slave open, so the master never
// sees EIO while the code under test closes and reopens the device. Both
// sides start in raw mode (no echo, no line editing, no CR/LF translation).
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Path of the slave device, e.g. "/dev/pts/7".
    const std::string& slavePath() const { return slavePath_; }

    // Master descriptor (non-blocking); owned by the pair.
    int masterFd() const { return master_; }

    // Writes all of data to the master side; throws std::system_error.
    void writeMaster(std::string_view data);

    // Reads what arrives on the master side until `delimiter` has been read
    // (inclusive) or `timeout` (with the build's margin: a deadline,
    // testtools/wait/Deadline.hpp) has passed; returns what was read so far.
    // Without a delimiter it reads for `timeout`, which keeps its length.
    std::string readMasterUntil(std::string_view delimiter, std::chrono::milliseconds timeout);

    // Reads whatever arrives on the master side within `timeout` (a period:
    // it keeps its length).
    std::string readMasterFor(std::chrono::milliseconds timeout);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace testtools
