/*
 * Checks what WALLBOX_LOG prints by capturing standard output around single log calls: which
 * priorities pass the threshold, how a line is laid out, where a long message is cut, and that
 * nothing is printed in journal mode.
 */
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "framework/Logger.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"

namespace gatewarden {
namespace {

using test::LoggerSettings;
using test::captureStdout;

// "HH:MM:SS " at the start of a line.
bool startsWithTimeStamp(const std::string& line) {
  // Eight time characters and the space make 9; shorter output, empty included, must fail before
  // line[8] is read.
  if (line.size() < 9) {
    return false;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    const bool colon = i == 2 || i == 5;
    if (colon ? line[i] != ':' : !std::isdigit(static_cast<unsigned char>(line[i]))) {
      return false;
    }
  }
  return line[8] == ' ';
}

// A message is expected when its priority is not above the threshold: 4 passes at 4, 6 does not.
struct ThresholdCase {
  int threshold;
  int priority;
  bool written;
};

TEST(GatewardenLogger, DropsMessagesAboveTheThreshold) {
  const ThresholdCase cases[] = {
      {4, 3, true}, {4, 4, true}, {4, 6, false}, {4, 7, false},
      {7, 7, true}, {6, 7, false}, {6, 6, true}, {3, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " priority " + std::to_string(c.priority));
    LoggerSettings settings(c.threshold);
    const std::string out = captureStdout([&] { WALLBOX_LOG(c.priority, "message %d", c.priority); });
    EXPECT_EQ(!out.empty(), c.written);
  }
}

TEST(GatewardenLogger, WritesOneTimeStampedLinePerMessageWithItsPrefix) {
  const std::pair<int, std::string> cases[] = {
      {3, "ERROR: "}, {4, "WARNING:"}, {6, "INFO:  "}, {7, "DEBUG: "}, {5, ""}, {2, ""},
  };
  LoggerSettings settings;
  for (const auto& [priority, prefix] : cases) {
    SCOPED_TRACE(priority);
    // A lambda cannot portably capture a structured binding in C++17, hence the plain copy.
    const int p = priority;
    const std::string line = captureStdout([p] { WALLBOX_LOG(p, "card %s at %u", "xy", 42u); });
    // Stops here on a short line, as substr(9) would throw on it.
    ASSERT_TRUE(startsWithTimeStamp(line)) << line;
    // Priorities 5 and 2 have no prefix, so their text starts with the separating space.
    EXPECT_EQ(line.substr(9), prefix + " card xy at 42\n");
  }
}

TEST(GatewardenLogger, CutsLongMessagesAt511Characters) {
  LoggerSettings settings;
  const std::string longText(700, 'a');
  const std::string line = captureStdout([&] { WALLBOX_LOG(3, "%s", longText.c_str()); });
  // The 511 counts the message alone, not the time stamp or prefix.
  EXPECT_EQ(line.substr(9), "ERROR:  " + std::string(511, 'a') + "\n");
}

TEST(GatewardenLogger, WritesNothingToStandardOutputInJournalMode) {
  // Unlike the other tests, this one creates no LoggerSettings.
  EXPECT_EQ(captureStdout([] { WALLBOX_LOG(3, "to the journal"); }), "");
}

}  // namespace
}  // namespace gatewarden
