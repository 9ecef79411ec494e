#pragma once

#include <kexsim/PowerBoardSimulator.hpp>

#include <string>

namespace kexsim {

// Line-based control of a simulator, as the kexsim program offers it on
// stdin. Each line is one command; the answer is zero or more data lines
// followed by a last line "ok" or "error: <reason>", each ending in "\n".
// "help" lists the commands (see README.md).
class ControlChannel {
public:
    explicit ControlChannel(PowerBoardSimulator& simulator);

    // Runs one command line and returns its full answer.
    std::string execute(const std::string& line);

    // True once "quit" was given.
    bool quitRequested() const { return quit_; }

private:
    std::string run(const std::vector<std::string>& words);
    std::string setFault(const std::vector<std::string>& words);
    std::string printLog() const;
    std::string printFaults() const;

    PowerBoardSimulator& simulator_;
    bool quit_ = false;
};

}  // namespace kexsim
