#pragma once

#include <chrono>
#include <string>

// The controller's end of the simulator's pseudo-terminal, for tests that
// write raw request bytes and read raw replies.
class SlaveLine {
public:
    // Opens the device read-write, not as controlling terminal, in raw mode.
    explicit SlaveLine(const std::string& path);
    ~SlaveLine();
    SlaveLine(const SlaveLine&) = delete;
    SlaveLine& operator=(const SlaveLine&) = delete;

    void write(const std::string& bytes);

    // Reads until `delimiter` has arrived or the timeout passed; returns all read.
    std::string readUntil(const std::string& delimiter,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // Returns what is already waiting, without blocking.
    std::string readAvailable();

    // Writes the request and reads its reply up to `delimiter`.
    std::string exchange(const std::string& request, const std::string& delimiter);

private:
    int fd_ = -1;
};
