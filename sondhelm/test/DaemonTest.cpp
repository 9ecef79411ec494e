// sondhelm as a program on a private bus, with gdbus and a giomm connection
// as clients and the stand-in uploader.
#include "Eventually.hpp"
#include "SondhelmProcess.hpp"

#include <csignal>
#include <giomm/dbusintrospection.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using sondhelm_test::SondhelmProcess;

// Two retries make three runs at most, with 1500 ms between them, so an upload that keeps failing
// takes at least 3 seconds.
const std::string failingUpload =
    "{'URI': <'http://127.0.0.1:9/d/'>, 'fileName': <'x.tgz'>, 'retries': <uint32 2>, 'retryInterval': <uint32 1500>}";

// Gives each test its own bus and its own daemon, started before the test body runs, so states,
// signals and uploader runs count from zero.
class SondhelmOnBus : public ::testing::Test {
protected:
    void SetUp() override { sondhelm.start(); }

    std::size_t countInOutput(const std::string& text) const
    {
        const std::string output = sondhelm.output();
        std::size_t count = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++count;
        return count;
    }

    // Declared before sondhelm, which takes the bus on construction and is destroyed before it.
    testtools::PrivateBus bus;
    SondhelmProcess sondhelm{bus};
};

TEST_F(SondhelmOnBus, IntrospectsOneInterfaceWithTwoMethodsAndASignal)
{
    const auto result = testtools::callMethod(sondhelm.client(), sondhelm_test::busName, sondhelm_test::objectPath,
                                              "org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_TRUE(result.ok) << result.errorMessage;
    Glib::VariantContainerBase reply = result.reply;
    Glib::Variant<Glib::ustring> xml;
    reply.get_child(xml, 0);
    const auto node = Gio::DBus::NodeInfo::create_for_xml(xml.get());
    std::vector<std::string> own;
    // GLib ends these arrays with a null pointer and may leave the whole array null when it is
    // empty, so both are checked.
    for (GDBusInterfaceInfo** i = node->gobj()->interfaces; i && *i; ++i)
        if (std::string((*i)->name).rfind("org.freedesktop.DBus.", 0) != 0)
            own.push_back((*i)->name);
    ASSERT_EQ(own, std::vector<std::string>{sondhelm_test::api});
    const auto api = node->lookup_interface(sondhelm_test::api);
    // A generic lambda, because methods, signals and properties are different GLib structs that
    // each have a name member.
    const auto names = [](auto** members) {
        std::vector<std::string> list;
        for (; members && *members; ++members)
            list.push_back((*members)->name);
        return list;
    };
    EXPECT_EQ(names(api->gobj()->methods),
              (std::vector<std::string>{"TriggerDiagnosticDataUpload", "GetDiagnosticState"}));
    EXPECT_EQ(names(api->gobj()->signals), std::vector<std::string>{"NotifyDiagnosticsStateChange"});
    EXPECT_TRUE(names(api->gobj()->properties).empty());
}

TEST_F(SondhelmOnBus, RetriesAFailingUploadAndAnnouncesUploadingThenFailed)
{
    const auto start = std::chrono::steady_clock::now();
    const auto result = sondhelm.trigger(failingUpload);
    ASSERT_TRUE(result.ok) << result.errorMessage;
    // The pauses alone take 3 seconds, so a reply sent after the upload could not meet the 1
    // second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the reply waited for the upload";
    EXPECT_EQ(result.reply.get_n_children(), 0u);

    ASSERT_TRUE(sondhelm.waitForSignals(2, 15s)) << sondhelm.output();
    // 6 is Uploading and 5 is UploadFailed: the retries in between are not announced.
    EXPECT_EQ(sondhelm.signalsSoFar(), (std::vector<int>{6, 5}));
    ASSERT_EQ(sondhelm.uploader.runs(), 3);
    EXPECT_GE(sondhelm.uploader.start(2) - sondhelm.uploader.start(1), 1.5);
    EXPECT_GE(sondhelm.uploader.start(3) - sondhelm.uploader.start(2), 1.5);
    // The order is program, target, user, password, start, stop. The password is empty here, and
    // the two times missing from the trigger arrive as not-a-date-time.
    const std::vector<std::string> argv{sondhelm_test::FakeUploader::program(), "http://127.0.0.1:9/d/x.tgz",
                                        "serial-1", "", "not-a-date-time", "not-a-date-time"};
    for (int run = 1; run <= 3; ++run)
        EXPECT_EQ(sondhelm.uploader.argv(run), argv);
    // The number in angle brackets is the log priority, 7 for the tries and 6 for the state
    // changes.
    for (const char* ordinal : {"1st", "2nd", "3rd"})
        EXPECT_EQ(countInOutput(std::string("<7>") + ordinal + " try to upload to http://127.0.0.1:9/d/x.tgz ..."),
                  1u)
            << ordinal << "\n" << sondhelm.output();
    EXPECT_EQ(countInOutput("<6>New State: Uploading"), 1u);
    EXPECT_EQ(countInOutput("<6>New State: UploadFailed"), 1u);
}

TEST_F(SondhelmOnBus, StopsTryingAfterASuccess)
{
    // The codes are used up run by run: the first run fails with 1, the second ends with 0, and
    // the third that two retries would allow never starts.
    sondhelm.uploader.exitCodes("1 0");
    ASSERT_TRUE(sondhelm.trigger(failingUpload).ok);
    ASSERT_TRUE(sondhelm.waitForSignals(2, 15s)) << sondhelm.output();
    EXPECT_EQ(sondhelm.signalsSoFar(), (std::vector<int>{6, 4}));
    EXPECT_EQ(sondhelm.uploader.runs(), 2);
    // Reading a final state also resets it: the first read gives 4, Uploaded, and the next gives
    // 1, Idle.
    EXPECT_EQ(sondhelm.state(), 4);
    EXPECT_EQ(sondhelm.state(), 1);
}

// Holds one upload open and walks through what a client may do meanwhile: a busy refusal, a state
// read that frees the service, one queued upload and a refusal after that.
TEST_F(SondhelmOnBus, AnswersEveryCallWhileAnUploadRuns)
{
    sondhelm.uploader.hold();
    sondhelm.uploader.exitCodes("0");
    ASSERT_TRUE(sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'x.tgz'>}").ok);
    ASSERT_TRUE(sondhelm.waitForSignals(1)) << sondhelm.output();
    // The Uploading signal alone does not prove that the program has started, so the run is
    // awaited separately.
    ASSERT_TRUE(testtools::eventually([&] { return sondhelm.uploader.runs() == 1; })) << sondhelm.output();

    const auto busy = sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'y.tgz'>}");
    EXPECT_EQ(busy.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(busy.errorMessage, "Another upload already in progress");

    // This read takes 6, Uploading, and leaves 1, Idle, although the held uploader is still
    // running.
    EXPECT_EQ(sondhelm.state(), 6);
    EXPECT_EQ(sondhelm.state(), 1);
    // After the read the next trigger is accepted at once and waits for
    // the running upload; one more is busy.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'z.tgz'>}").ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'w.tgz'>}").errorMessage,
              "Another upload already in progress");
    // The accepted trigger has not yet changed the state; Uploading is entered only when its own
    // turn comes.
    EXPECT_EQ(sondhelm.state(), 1);
    EXPECT_EQ(sondhelm.uploader.runs(), 1);

    sondhelm.uploader.release();
    ASSERT_TRUE(sondhelm.waitForSignals(4)) << sondhelm.output();
    EXPECT_EQ(sondhelm.signalsSoFar(), (std::vector<int>{6, 4, 6, 4}));
    ASSERT_EQ(sondhelm.uploader.runs(), 2);
    EXPECT_EQ(sondhelm.uploader.argv(2).at(1), "http://127.0.0.1:9/d/z.tgz");
}

// Sends triggers that must be refused before an upload starts and checks the error reply, the
// daemon's log line and that nothing else changed.
TEST_F(SondhelmOnBus, RefusesBadTriggersWithTheirReasonAndKeepsTheState)
{
    // In GVariant text a bare 2 is an int32, type i, where failingUpload passes uint32. The empty
    // dictionary needs its type written out because none can be inferred. Keys are case-sensitive,
    // so 'uri' counts as no URI at all.
    const struct {
        std::string params;
        std::string errorName;
        std::string text;  // start of the error text
    } cases[] = {
        {"{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'x'>, 'retries': <2>}",
         "org.freedesktop.DBus.Error.Failed", "value of 'retries' has type i"},
        {"@a{sv} {}", "org.freedesktop.DBus.Error.Failed", "no uri to upload to was given"},
        {"{'uri': <'http://127.0.0.1:9/d'>, 'fileName': <'x'>}", "org.freedesktop.DBus.Error.Failed",
         "no uri to upload to was given"},
        {"{'URI': <'http://127.0.0.1:9/d'>}", "org.freedesktop.DBus.Error.Failed",
         "no filename to upload to was given"},
        {"{'URI': <'--upload-file=/etc/shadow'>, 'fileName': <'x'>}", "org.freedesktop.DBus.Error.Failed",
         "the uri must not start with '-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // Every refused call is also an error line of the daemon; two cases
        // log the same text, so the lines are counted from before the call.
        const std::string line = "<3>DBus call failed: " + c.text;
        const std::size_t logged = countInOutput(line);
        const auto result = sondhelm.trigger(c.params);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, c.errorName);
        EXPECT_EQ(result.errorMessage.rfind(c.text, 0), 0u) << result.errorMessage;
        // The log line can arrive after the error reply, so it is polled for.
        EXPECT_TRUE(testtools::eventually([&] { return countInOutput(line) > logged; })) << sondhelm.output();
    }
    EXPECT_EQ(sondhelm.state(), 1);
    EXPECT_EQ(sondhelm.uploader.runs(), 0);
    EXPECT_TRUE(sondhelm.signalsSoFar().empty());
    const auto property = testtools::getProperty(sondhelm.client(), sondhelm_test::busName, sondhelm_test::objectPath,
                                                 sondhelm_test::api, "State");
    EXPECT_FALSE(property.ok);
    EXPECT_TRUE(sondhelm.running());
}

// The name on the bus belongs to the first instance. The second one logs the loss and ends with
// status 0, and the first still answers.
TEST_F(SondhelmOnBus, LetsASecondInstanceEndWithStatus0)
{
    SondhelmProcess second(bus);
    second.start(false);
    EXPECT_EQ(second.waitForExit(10s), std::optional<int>(0)) << second.output();
    EXPECT_NE(second.output().find("<2>Name 'com.kovanta.diagnostics' lost"), std::string::npos) << second.output();
    EXPECT_EQ(sondhelm.state(), 1);
}

// Each signal gets a new bus and daemon, since the one before has ended.
TEST(SondhelmStop, EndsWithStatus0OnAStopSignal)
{
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        testtools::PrivateBus bus;
        SondhelmProcess sondhelm{bus};
        sondhelm.start();
        sondhelm.process().signal(signalNumber);
        EXPECT_EQ(sondhelm.waitForExit(10s), std::optional<int>(0)) << sondhelm.output();
        EXPECT_NE(sondhelm.output().find("<6>Signal " + std::to_string(signalNumber) + " received, stopping"),
                  std::string::npos)
            << sondhelm.output();
        EXPECT_NE(sondhelm.output().find("<7>main exiting: 0"), std::string::npos) << sondhelm.output();
    }
}

// The orderly end waits for the uploader run that is under way and then
// gives up what is left of the upload: a success is still announced, a
// failure is not retried.
TEST(SondhelmStop, WaitsForTheRunningUploaderRun)
{
    // With three retries allowed, exit code 1 would normally lead to another run; the stop turns
    // it into the "given up" line instead.
    const struct {
        const char* exitCode;
        const char* journalLine;
    } cases[] = {
        {"0", "<6>New State: Uploaded"},
        {"1", "<4>Upload to http://127.0.0.1:9/d/x.tgz given up: the daemon stops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        testtools::PrivateBus bus;
        SondhelmProcess sondhelm{bus};
        sondhelm.start();
        sondhelm.uploader.exitCodes(c.exitCode);
        sondhelm.uploader.hold();
        ASSERT_TRUE(
            sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'x.tgz'>, 'retries': <uint32 3>}").ok);
        // The signal must come after the run has started, or there would be no running uploader to
        // wait for.
        ASSERT_TRUE(testtools::eventually([&] { return sondhelm.uploader.runs() == 1; })) << sondhelm.output();

        sondhelm.process().signal(SIGTERM);
        ASSERT_TRUE(sondhelm.waitForOutput("<7>main exiting: 0", 10s)) << sondhelm.output();
        // The loop has ended; the held uploader keeps the daemon waiting.
        EXPECT_TRUE(sondhelm.running());
        // The result is not known while the uploader is held, so its line may appear only after
        // the release.
        EXPECT_EQ(sondhelm.output().find(c.journalLine), std::string::npos) << sondhelm.output();

        sondhelm.uploader.release();
        EXPECT_EQ(sondhelm.waitForExit(10s), std::optional<int>(0)) << sondhelm.output();
        EXPECT_NE(sondhelm.output().find(c.journalLine), std::string::npos) << sondhelm.output();
        EXPECT_EQ(sondhelm.uploader.runs(), 1);
    }
}

// Covers both ways of having no bus: at the start, where no socket exists at the address, and in
// the middle of a run.
TEST(SondhelmBus, EndsWithStatus1WhenTheBusGoesAwayOrIsNotThere)
{
    testtools::TempDirectory dir("sondhelm-test");
    const auto noBus = testtools::runCommand(
        {SONDHELM_EXECUTABLE}, 10s,
        {{"SONDHELM_LOG", "stderr"}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path("no-socket")}});
    EXPECT_EQ(noBus.status, 1) << noBus.err;
    EXPECT_NE(noBus.err.find("<2>Failed to create connection: "), std::string::npos) << noBus.err;

    testtools::PrivateBus bus;
    SondhelmProcess sondhelm{bus};
    sondhelm.start();
    // The bus goes away under sondhelm, which ends instead of waiting for it.
    bus.restart([&] { EXPECT_EQ(sondhelm.waitForExit(10s), std::optional<int>(1)) << sondhelm.output(); });
    EXPECT_NE(sondhelm.output().find("<2>Lost connection"), std::string::npos) << sondhelm.output();
}

}  // namespace
