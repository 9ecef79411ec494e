#pragma once

#include <meter/MeterSimulator.hpp>

#include <string>
#include <vector>

namespace metersim {

// Line-based control of a meter simulator, as the metersim program offers it
// on stdin or a FIFO. Each line is one command; the answer is zero or more
// data lines followed by a last line "ok" or "error: <reason>", each ending
// in "\n". "help" lists the commands (see README.md).
class ControlChannel {
public:
    explicit ControlChannel(MeterSimulator& meter);

    // Runs one command line and returns its full answer.
    std::string execute(const std::string& line);

    // True once "quit" was given.
    bool quitRequested() const { return quit_; }

private:
    std::string run(const std::vector<std::string>& words);
    std::string state() const;
    std::string log() const;

    MeterSimulator& meter_;
    bool quit_ = false;
};

}  // namespace metersim
