// Running the uploader once, and the texts around it: times, ordinals,
// masked URIs, the settings of a params dictionary and the OCPP user.
#include "sondhelm/src/dbus/DiagnosticsApiInterface.hpp"
#include "sondhelm/src/diagnostics/OcppCredentials.hpp"
#include "sondhelm/src/diagnostics/Uploader.hpp"

#include "DBusCall.hpp"
#include "FakeUploader.hpp"
#include "JournalCapture.hpp"

#include <giomm/dbuserror.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace diagnostics {
namespace {

using sondhelm_test::FakeUploader;

TEST(UploaderTime, KeepsDateAndTimeAndDropsTheRest)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"2024-03-05T07:08:09.123Z", "2024-03-05 07:08:09"},
        {"2024-03-05T07:08:09", "2024-03-05 07:08:09"},
        {"2024-03-05T07:08:09+02:00", "2024-03-05 07:08:09"},
        {"", "not-a-date-time"},
        {"yesterday", "not-a-date-time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toUploaderTime(c.in), c.out);
    }
}

TEST(UploaderTime, CountsTriesWithEnglishOrdinals)
{
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"},  {12, "12th"},
        {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {111, "111th"}, {101, "101st"},
    };
    for (const auto& [number, text] : cases)
        EXPECT_EQ(toOrdinal(number), text);
}

TEST(UploaderTime, MasksThePasswordOfAUri)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"http://127.0.0.1:9/d/", "http://127.0.0.1:9/d/"},
        {"ftp://user:secret@127.0.0.1/d/x.tgz", "ftp://user:***@127.0.0.1/d/x.tgz"},
        {"ftp://user@127.0.0.1:21/d", "ftp://user@127.0.0.1:21/d"},
        {"ftp://user:se@cret@127.0.0.1", "ftp://user:***@127.0.0.1"},
        {"http://127.0.0.1/a@b:c", "http://127.0.0.1/a@b:c"},
        {"not a uri", "not a uri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(maskUri(c.in), c.out);
    }
    Kovanta_ChargePlatform::DiagnosticUploadSettings settings;
    settings.uri = "ftp://u:pw@127.0.0.1/";
    settings.fileName = "x.tgz";
    settings.retries = 4000000000u;
    EXPECT_EQ(settings.toString(), "fileName: x.tgz; Uri: ftp://u:***@127.0.0.1/; retries: 4000000000; "
                                   "retryInterval: 0; startTime: ; stopTime: ");
}

Glib::VariantBase params(const std::string& text)
{
    return testtools::parsedTuple("(" + text + ",)", "(a{sv})").get_child(0);
}

TEST(UploadParams, TakeTheKnownKeysWithTheirTypes)
{
    using dbus::sondhelmlink::DiagnosticsApiInterface;
    const auto s = DiagnosticsApiInterface::toUploadSettings(
        params("{'URI': <'http://127.0.0.1/'>, 'fileName': <objectpath '/x'>, 'retries': <uint32 2>,"
               " 'retryInterval': <uint32 1500>, 'startTime': <signature 'ai'>, 'stopTime': <'b'>,"
               " 'uri': <'ignored'>, 'other': <3>}"));
    EXPECT_EQ(s.uri, "http://127.0.0.1/");
    EXPECT_EQ(s.fileName, "/x");
    EXPECT_EQ(s.retries, 2u);
    EXPECT_EQ(s.retryInterval, 1500u);
    EXPECT_EQ(s.startTime, "ai");
    EXPECT_EQ(s.stopTime, "b");

    const auto twice = DiagnosticsApiInterface::toUploadSettings(params("{'URI': <'a'>, 'URI': <'b'>}"));
    EXPECT_EQ(twice.uri, "b");

    const auto empty = DiagnosticsApiInterface::toUploadSettings(params("{'uri': <'lower case'>}"));
    EXPECT_EQ(empty.uri, "");
    EXPECT_EQ(empty.retries, 0u);
}

TEST(UploadParams, RefuseValuesOfAnotherType)
{
    using dbus::sondhelmlink::DiagnosticsApiInterface;
    for (const char* text : {"{'retries': <2>}", "{'retryInterval': <uint64 2>}", "{'URI': <3>}",
                             "{'fileName': <<'x'>>}", "{'startTime': <['a']>}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(DiagnosticsApiInterface::toUploadSettings(params(text)), Gio::DBus::Error);
    }
}

TEST(OcppUser, IsTheFirstLineOfTheUserFileUnchanged)
{
    testtools::TempDirectory dir("sondhelm-test");
    testtools::JournalCapture journal;
    EXPECT_EQ(getOcppUser(dir.write("user", " serial 42\r\nsecond\n")), " serial 42\r");
    EXPECT_EQ(getOcppUser(dir.write("empty", "")), "");
    EXPECT_TRUE(journal.messages(3).empty());
    EXPECT_EQ(getOcppUser(dir.path("missing")), "");
    EXPECT_TRUE(journal.contains(3, dir.path("missing") + " is not existing, username not defined!\n"));
}

class UploaderRun : public ::testing::Test {
protected:
    int run(const std::string& program = FakeUploader::program())
    {
        return runUploader(program, "http://127.0.0.1:9/d/x.tgz", "user", "pass word", "2024-03-05T07:08:09.5",
                           "");
    }

    FakeUploader uploader;
    testtools::JournalCapture journal;
};

TEST_F(UploaderRun, HandsTheUploaderItsArgumentsWithoutAShell)
{
    uploader.exitCodes("0");
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(uploader.runs(), 1);
    EXPECT_EQ(uploader.argv(1), (std::vector<std::string>{FakeUploader::program(), "http://127.0.0.1:9/d/x.tgz",
                                                           "user", "pass word", "2024-03-05 07:08:09",
                                                           "not-a-date-time"}));
}

TEST_F(UploaderRun, ReturnsTheExitStatusOrTheSignal)
{
    const struct {
        const char* codes;
        int result;
    } cases[] = {{"0", 0}, {"3", 3}, {"kill", 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codes);
        uploader.exitCodes(c.codes);
        EXPECT_EQ(run(), c.result);
    }
}

TEST_F(UploaderRun, FailsWithoutAProgramOrWhenItCannotBeStarted)
{
    testtools::TempDirectory dir("sondhelm-test");
    EXPECT_EQ(run(dir.path("missing")), -1);
    const std::string notExecutable = dir.write("uploader", "#!/bin/sh\nexit 0\n");
    ::chmod(notExecutable.c_str(), 0644);
    if (::geteuid() != 0) {
        EXPECT_EQ(run(notExecutable), -50);
    }
    EXPECT_EQ(run(dir.path()), -50) << "a directory cannot be run";
}

TEST_F(UploaderRun, LogsOutputUpToTheFirstEmptyLineWithoutThePassword)
{
    uploader.output("sending to 127.0.0.1 as user/pass word\nsecond line\n\nnot logged\n");
    EXPECT_EQ(run(), 1);
    const auto lines = journal.messages(7);
    std::vector<std::string> uploaderLines;
    for (const std::string& line : lines) {
        if (line.rfind("uploader: ", 0) == 0)
            uploaderLines.push_back(line);
        EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
    }
    EXPECT_EQ(uploaderLines, (std::vector<std::string>{"uploader: sending to 127.0.0.1 as user/***",
                                                       "uploader: second line"}));
}

TEST_F(UploaderRun, DrainsBulkOutputAfterTheEmptyLine)
{
    uploader.output("start\n\n");
    uploader.bulk(1024 * 1024);
    uploader.exitCodes("0");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(journal.contains(7, "uploader: start"));
}

}  // namespace
}  // namespace diagnostics
