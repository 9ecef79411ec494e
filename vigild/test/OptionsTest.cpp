// The command line of the real executable: warnings and the usage text,
// exit statuses, the values the daemon runs with (seen through -d), the
// dump against its golden file, and -v.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TempDirectory.hpp"

namespace {

using testtools::runCommand;

// Runs the built programs as child processes and judges them by exit status, standard output and
// standard error. The dump goes to standard output, while warnings, usage text and version go to
// standard error, so the tests compare both streams. Expected usage text is rebuilt from the
// settings a run should end up with, which ties a warning to the value really in force. The last
// test reads the unit file as plain text and starts nothing.
const std::string kName = "vigild_testbuild";

// A file that cannot be opened yields an empty string and no error, so callers have to notice that
// themselves.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the arguments by value, so putting the program in front leaves the caller's table
// unchanged.
std::vector<std::string> withProgram(std::vector<std::string> args, const char* program = VIGILD_EXECUTABLE)
{
    args.insert(args.begin(), program);
    return args;
}

// The usage text shows the current settings.
std::string usageText(int sizeKb = 8192, int count = 20)
{
    // Just the size and the count follow the parameters; the log file and both levels always
    // appear with their defaults here, even after a case has changed them.
    return "usage:\n"
           "vigild_testbuild [-h|--help] | [-d|--dump] [-v|--version]\n"
           "vigild_testbuild [[-D|--debug] [-s SEV|--severitylevel=SEV] [-L FILE|--logfile=FILE] "
           "[-S SIZE|--logfilesize=SIZE] [-l LEVEL|--loglevel=LEVEL]]\n"
           "    -h, --help      this message\n"
           "    -d, --dump      dump internal configuration (can be used as configuration file).\n"
           "    -D, --debug     enable tracing output - send all output to stderr.\n"
           "    -L FILE, --logfile=FILE\n"
           "                use \"FILE\" for logging (default: /var/lib/evse/vigild/logfile)\n"
           "    -S SIZE, --logfilesize=SIZE\n"
           "                use \"SIZE\" for maximum logfile size in KB (default: " + std::to_string(sizeKb) +
           " - min: 10, max: 102400)\n"
           "    -C CNT,  --logfilecount=CNT\n"
           "                use \"CNT\" for maximum number of logfiles preserved (default: " + std::to_string(count) +
           " - min: 0, max: 128)\n"
           "    -l LEVEL, --loglevel=LEVEL\n"
           "                use \"LEVEL\" for logging level (default: OK)\n"
           "                valid values: fail, warning, or OK)\n"
           "    -s SEV, --severitylevel=SEV\n"
           "                use \"SEV\" for severitylevel level (default: OK)\n"
           "                valid values: critical, failed, warning, or OK)\n"
           "    -v, --version   print git-commit ID.\n";
}

TEST(Options, DumpMatchesTheGoldenFileByteForByte)
{
    const std::string golden = readFile(VIGILD_FIXTURES "/dump.golden");
    // An unreadable golden file would otherwise show up as a confusing difference in the dump.
    ASSERT_FALSE(golden.empty());
    // Both builds have to give the same bytes, so the golden file must not contain anything that
    // differs between them.
    for (const char* program : {VIGILD_EXECUTABLE, VIGILD_INSTALLED_EXECUTABLE}) {
        SCOPED_TRACE(program);
        const auto result = runCommand({program, "-d"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, golden);
        EXPECT_EQ(result.err, "");
    }
}

TEST(Options, PrintsTheUsageTextForHelp)
{
    const auto result = runCommand(withProgram({"-h"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, usageText());
    EXPECT_EQ(result.out, "");
}

// Numbers out of range move to the nearest limit: -S 5 becomes 10, -S 999999999999 becomes 102400
// and -C 500 becomes 128. The text abc reads as 0, which lies within 0 to 128 and so draws no
// warning. Words are matched in any letter case, and -s does not accept "fail". With -d ahead of
// -S 20 the dump still shows 20K, so it is printed after the whole command line has been read.
TEST(Options, WarnsAboutBadValuesAndRunsWithTheFallback)
{
    testtools::TempDirectory dir("vigild-options");
    // The directory "missing" is not created, so opening the log file fails with the "No such file
    // or directory" of the expected warning.
    const std::string missing = dir.path("missing/logfile");
    struct Case {
        std::vector<std::string> args;
        // Holds the text without program name and line end, which the loop adds.
        std::string warning;  // "" when none is expected
        std::string dumpLine;
        // Both numbers are the values after the fallback, because the usage text that follows a
        // warning already shows them: -S 5 leads to "default: 10".
        int sizeKb = 8192;  // shown in the usage text
        int count = 20;
    } cases[] = {
        {{"-C", "500", "-d"}, "WARNING: option -C: invalid value \"500\" - using \"128\" instead.",
         "logcount:       128\n", 8192, 128},
        {{"--logfilecount=500", "-d"}, "WARNING: option -C: invalid value \"500\" - using \"128\" instead.",
         "logcount:       128\n", 8192, 128},
        {{"-C", "abc", "-d"}, "", "logcount:       0\n"},
        {{"-S", "5", "-d"}, "WARNING: option -S: invalid value \"5\" - using \"10\" instead.",
         "logsize:        10K\n", 10},
        {{"-S", "100", "-d"}, "", "logsize:        100K\n"},
        {{"-S", "999999999999", "-d"}, "WARNING: option -S: invalid value \"999999999999\" - using \"102400\" instead.",
         "logsize:        102400K\n", 102400},
        {{"-d", "-S", "20"}, "", "logsize:        20K\n"},
        {{"-s", "fail", "-d"}, "WARNING: option -s: invalid argument \"fail\" - using \"OK\" instead.",
         "severitylevel:  OK\n"},
        {{"-s", "FAILED", "-d"}, "", "severitylevel:  failed\n"},
        {{"-l", "Warning", "-d"}, "", "loglevel:       warning\n"},
        {{"-l", "all", "-d"}, "WARNING: option -l: invalid argument \"all\" - using \"OK\" instead.",
         "loglevel:       OK\n"},
        {{"-L", missing, "-d"},
         "WARNING: option -L: \"" + missing +
             "\": No such file or directory - using \"/var/lib/evse/vigild/logfile\" instead.",
         "logfile:        \"/var/lib/evse/vigild/logfile\"\n"},
        {{"-L", dir.path("logfile"), "-d"}, "", "logfile:        \"" + dir.path("logfile") + "\"\n"},
    };
    for (const auto& c : cases) {
        // Reads two arguments, so a new case needs at least that many.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto result = runCommand(withProgram(c.args));
        // A bad value is no failure: the run goes on with the fallback and still prints its dump.
        EXPECT_EQ(result.status, 0);
        // Comparing the whole stream also proves that a case without a warning prints no usage
        // text.
        const std::string expected =
            c.warning.empty() ? "" : kName + ": " + c.warning + "\n" + usageText(c.sizeKb, c.count);
        EXPECT_EQ(result.err, expected);
        EXPECT_NE(result.out.find(c.dumpLine), std::string::npos) << result.out;
    }
}

// An unknown option decides the outcome wherever it stands, before or after -h. An option that
// lacks its value, as in -d -C, is reported the same way and suppresses the dump as well.
TEST(Options, RefusesUnknownOptionsWithStatus255)
{
    struct Case {
        std::vector<std::string> args;
        std::string warnings;
    } cases[] = {
        {{"-x"}, kName + ": WARNING: invalid option -x - ignored.\n"},
        {{"-h", "-x"}, kName + ": WARNING: invalid option -x - ignored.\n"},
        {{"-x", "-h"}, kName + ": WARNING: invalid option -x - ignored.\n"},
        {{"-d", "-C"}, kName + ": WARNING: invalid option -C - ignored.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto result = runCommand(withProgram(c.args));
        EXPECT_EQ(result.status, 255);
        // The usage text appears once, even when -h asks for it too.
        EXPECT_EQ(result.err, c.warnings + usageText());
        EXPECT_EQ(result.out, "");
    }
}

TEST(Options, PrintsTheVersionAndStopsBeforeAnyOtherOption)
{
    const auto result = runCommand(withProgram({"-v", "-d"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "Version Data: Revision: 0.14.0 -- GIT-ID: ";
    // The 41 characters are a 40-digit commit ID and the line end. This is an ASSERT because the
    // substr calls below rely on that length.
    ASSERT_EQ(result.err.size(), prefix.size() + 41) << result.err;
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix);
    const std::string id = result.err.substr(prefix.size(), 40);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(result.err.back(), '\n');
}

// The same environment goes to both programs: the test build takes the 3 from it, the installed
// one stays at 10.
TEST(Options, OnlyTheTestBuildTakesSettingsFromTheEnvironment)
{
    const std::map<std::string, std::string> env = {{"VIGILD_TICK", "3"}, {"VIGILD_ROOT", "/nonexistent"}};
    const auto test = runCommand({VIGILD_EXECUTABLE, "-d"}, std::chrono::seconds(10), env);
    EXPECT_NE(test.out.find("intervalsteps:  3\n"), std::string::npos);
    const auto installed = runCommand({VIGILD_INSTALLED_EXECUTABLE, "-d"}, std::chrono::seconds(10), env);
    EXPECT_NE(installed.out.find("intervalsteps:  10\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(VigildUnit, IsReadyWithItsNameAndAlwaysStartedAgain)
{
    const std::string unit = readFile(VIGILD_UNIT_FILE);
    // Ready once it owns its name (units ordered after it see it), and
    // started again after every end, the exit status 1 of a stray SIGHUP or
    // SIGQUIT included; status 1 alone (a stop) is no failure.
    for (const std::string line : {"Type=dbus\n", "BusName=com.kovanta.vigild\n", "StateDirectory=evse/vigild\n",
                                   "SuccessExitStatus=1\n", "Restart=always\n", "RestartSec=5\n"}) {
        // The line end is part of the searched text, so RestartSec=50 would not pass for
        // RestartSec=5.
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(unit.find("Type=simple"), std::string::npos);
    EXPECT_EQ(unit.find("Restart=on-failure"), std::string::npos);
    // The slash in the search demands an absolute path and guarantees that the rfind below finds
    // one.
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    // Compares everything from the last slash to the end of the line, so another program name or
    // an argument after it fails the test.
    EXPECT_EQ(command.substr(command.rfind('/')), "/vigild") << command;
}

}  // namespace
