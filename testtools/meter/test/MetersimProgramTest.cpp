// The metersim program: port on stdout and in a file, control lines on a
// FIFO, clean stop on SIGTERM.

#include "ChildProcess.hpp"
#include "Deadline.hpp"
#include "ModbusClient.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct TemporaryDirectory {
    TemporaryDirectory()
    {
        // mkdtemp() writes the final name over the X characters, so it needs a string that can be
        // changed.
        std::string pattern = (std::filesystem::temp_directory_path() / "metersim.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Waits until `path` holds a complete line; its content without the line feed.
std::string waitForLine(const std::filesystem::path& path)
{
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(5s);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string line;
        // Without a line feed at its end, getline() stops at the end of the file and sets eof. A
        // port only half written, such as "50" of "5020", is therefore read again later.
        if (std::getline(in, line) && !in.eof())
            return line;
        std::this_thread::sleep_for(10ms);
    }
    // Empty means that the time ran out; the caller has to check for it.
    return {};
}

}  // namespace

TEST(Metersim, ServesTheModelAndFollowsControlLinesFromAFifo)
{
    TemporaryDirectory directory;
    const auto fifo = directory.path / "control";
    const auto portFile = directory.path / "port";
    testtools::ChildOptions options;
    options.outputPath = (directory.path / "output").string();
    testtools::ChildProcess metersim({METERSIM_PROGRAM, "--model", "EM24", "--currents", "8,8,8", "--fifo",
                                      fifo.string(), "--port-file", portFile.string(), "--no-control"},
                                     options);
    const std::string port = waitForLine(portFile);
    ASSERT_FALSE(port.empty()) << metersim.output();
    ASSERT_TRUE(metersim.waitForOutput(port + "\n", 5s));

    metertest::ModbusClient client(static_cast<std::uint16_t>(std::stoul(port)), 255);
    ASSERT_EQ(client.connect(), std::nullopt);
    auto words = client.readInput(12, 2);
    ASSERT_TRUE(words.has_value()) << client.error;
    // The EM24 sends the low word first, so the two words change places here.
    EXPECT_EQ(metertest::highFirst((*words)[1], (*words)[0]), 8000u);

    {
        // Opening a FIFO for writing blocks until the program has it open for reading.
        std::ofstream control(fifo);
        control << "currents 20 20 20\nfault bogus\n" << std::flush;
    }
    // The lines are carried out in order, so the error from the second one shows that the currents
    // of the first are set. The read below then needs no waiting of its own.
    ASSERT_TRUE(metersim.waitForOutput("error: unknown fault 'bogus'", 5s)) << metersim.output();
    words = client.readInput(12, 2);
    ASSERT_TRUE(words.has_value()) << client.error;
    EXPECT_EQ(metertest::highFirst((*words)[1], (*words)[0]), 20000u);

    EXPECT_EQ(metersim.stop(), 0) << metersim.output();
    // The temporary directory still exists at this point, so it must be the program that removed
    // the FIFO.
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

TEST(Metersim, RefusesAHostOutsideTheLoopbackNetAndAnUnknownModel)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--host", "192.0.2.1"}, std::vector<std::string>{"--model", "XYZ"}}) {
        std::vector<std::string> argv{METERSIM_PROGRAM, "--no-control"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = testtools::runCommand(argv, 5s);
        // Status 1 shows that the program gave up by itself and did not start serving; the prefix
        // below shows that it said why on stderr.
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("metersim: "), std::string::npos);
    }
}
