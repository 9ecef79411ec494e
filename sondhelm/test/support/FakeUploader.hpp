#pragma once

// The stand-in uploader (test/fake-uploader) and its control directory:
// what it prints, how it ends, whether it holds, and what each run got.

#include "TempDirectory.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sondhelm_test {

class FakeUploader {
public:
    // Sets FAKE_UPLOADER_DIR in the test's environment, so runs started by
    // the test process find it; children get environment().
    FakeUploader() { ::setenv("FAKE_UPLOADER_DIR", dir_.path().c_str(), 1); }
    ~FakeUploader() { ::unsetenv("FAKE_UPLOADER_DIR"); }
    FakeUploader(const FakeUploader&) = delete;
    FakeUploader& operator=(const FakeUploader&) = delete;

    static std::string program() { return FAKE_UPLOADER_PROGRAM; }
    std::map<std::string, std::string> environment() const { return {{"FAKE_UPLOADER_DIR", dir_.path()}}; }

    // Exit status per run, blank-separated ("1 0"; "kill" for SIGKILL).
    void exitCodes(const std::string& codes) const { dir_.write("exit-codes", codes); }
    void output(const std::string& text) const { dir_.write("output", text); }
    void bulk(std::size_t bytes) const { dir_.write("bulk", std::to_string(bytes)); }
    // Runs wait until release().
    void hold() const { dir_.write("hold", ""); }
    void release() const { dir_.write("release", ""); }

    // Number of runs that have recorded their arguments.
    int runs() const
    {
        int n = 0;
        while (dir_.exists("run-" + std::to_string(n + 1) + ".argv"))
            ++n;
        return n;
    }

    // The argument vector of run `n` (1-based), the program path first.
    std::vector<std::string> argv(int n) const
    {
        const std::string bytes = dir_.read("run-" + std::to_string(n) + ".argv");
        std::vector<std::string> args;
        std::string current;
        for (char c : bytes) {
            if (c == '\0') {
                args.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return args;
    }

    // Start of run `n` in seconds since the epoch.
    double start(int n) const { return std::stod(dir_.read("run-" + std::to_string(n) + ".start")); }

private:
    testtools::TempDirectory dir_{"fake-uploader"};
};

}  // namespace sondhelm_test
