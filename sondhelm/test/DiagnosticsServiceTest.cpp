// The upload service with the stand-in uploader: tries and retries, the
// state and its announcements, refused triggers, a trigger during an upload,
// and the end of the service.
#include "sondhelm/src/diagnostics/DiagnosticsService.hpp"

#include "Eventually.hpp"
#include "FakeUploader.hpp"
#include "JournalCapture.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using sondhelm_test::FakeUploader;

// Records each announced state. notify runs on the upload worker's thread while the test reads, so
// both sides take the lock and states() returns a copy.
class RecordedStates : public Interfaces::Generic::DiagnosticsStatusNotification {
public:
    void notify(std::int32_t state) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(state);
    }
    std::vector<std::int32_t> states() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;  // guards states_
    std::vector<std::int32_t> states_;
};

class FixedPassword : public OcppPasswordSource {
public:
    std::string getOcppPassword() override { return "s3cret"; }
};

// By default one try without a pause. Only the target and the retry values are set; the tests that
// compare arguments expect not-a-date-time for both times.
Kovanta_ChargePlatform::DiagnosticUploadSettings settings(std::uint32_t retries = 0, std::uint32_t interval_ms = 0,
                                                          const std::string& uri = "http://127.0.0.1:9/d/")
{
    Kovanta_ChargePlatform::DiagnosticUploadSettings s;
    s.uri = uri;
    s.fileName = "x.tgz";
    s.retries = retries;
    s.retryInterval = interval_ms;
    return s;
}

class UploadService : public ::testing::Test {
protected:
    UploadService()
    {
        environment.uploaderPath = FakeUploader::program();
        // The line feed ends the first line and is not part of the user name, so the uploader gets
        // serial-1.
        environment.userFile = dir.write("user", "serial-1\n");
    }

    // Creates the service on first use, so that a test can change environment before that; a later
    // change comes too late for the construction.
    DiagnosticsService& service()
    {
        if (!service_)
            service_ = std::make_unique<DiagnosticsService>(states, password, environment);
        return *service_;
    }

    // True once the latest announced state is final. With two uploads in a row this already holds
    // after the first, so such a test counts the states instead.
    bool ended(std::chrono::milliseconds timeout = 10s)
    {
        return testtools::eventually(
            [&] {
                const auto s = states.states();
                return !s.empty() && (s.back() == Uploaded || s.back() == UploadFailed);
            },
            timeout);
    }

    // Works from the log because a try with a missing uploader never shows up in runs().
    std::vector<std::string> tries() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : journal.messages(7))
            if (line.find(" try to upload to ") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    testtools::JournalCapture journal;
    testtools::TempDirectory dir{"sondhelm-test"};
    FakeUploader uploader;
    RecordedStates states;
    FixedPassword password;
    UploadEnvironment environment;
    // Declared last and so destroyed first: its destructor waits for the worker, which may still
    // use states and password.
    std::unique_ptr<DiagnosticsService> service_;
};

// Shows that retries counts the tries after the first, so 2 allows three runs, and that a success
// ends them early.
TEST_F(UploadService, RetriesAFailingUploadAsOftenAsAsked)
{
    const struct {
        const char* what;
        std::uint32_t retries;
        const char* exitCodes;
        int runs;
        std::int32_t end;
    } cases[] = {
        {"no retries", 0, "1", 1, UploadFailed},
        {"two retries, all fail", 2, "1", 3, UploadFailed},
        {"success at once", 2, "0", 1, Uploaded},
        {"success on the second try", 2, "1 0", 2, Uploaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUploader fresh;
        fresh.exitCodes(c.exitCodes);
        DiagnosticsService s(states, password, environment);
        // states is shared by all cases, so each case looks only at the two entries added after
        // this count.
        const auto before = states.states().size();
        s.triggerDiagnosticDataUpload(settings(c.retries));
        ASSERT_TRUE(testtools::eventually([&] { return states.states().size() == before + 2; }, 10s));
        EXPECT_EQ(states.states()[before], Uploading);
        EXPECT_EQ(states.states()[before + 1], c.end);
        EXPECT_EQ(fresh.runs(), c.runs);
        EXPECT_EQ(s.getDiagnosticsState(), c.end);
        EXPECT_EQ(s.getDiagnosticsState(), Idle);
    }
}

TEST_F(UploadService, PausesBetweenTriesAndCountsThemInTheJournal)
{
    // Three runs have two pauses between them. The start times are compared in seconds, so 300 ms
    // becomes 0.3.
    service().triggerDiagnosticDataUpload(settings(2, 300));
    ASSERT_TRUE(ended());
    ASSERT_EQ(uploader.runs(), 3);
    EXPECT_GE(uploader.start(2) - uploader.start(1), 0.3);
    EXPECT_GE(uploader.start(3) - uploader.start(2), 0.3);
    EXPECT_EQ(tries(), (std::vector<std::string>{"1st try to upload to http://127.0.0.1:9/d/x.tgz ...",
                                                 "2nd try to upload to http://127.0.0.1:9/d/x.tgz ...",
                                                 "3rd try to upload to http://127.0.0.1:9/d/x.tgz ..."}));
}

// Both spellings must give the same target: a slash is added after "/d" and none after "/d/".
TEST_F(UploadService, BuildsTheTargetWithOneSlashAndHandsOverTheCredentials)
{
    for (const char* uri : {"http://127.0.0.1:9/d", "http://127.0.0.1:9/d/"}) {
        SCOPED_TRACE(uri);
        FakeUploader fresh;
        DiagnosticsService s(states, password, environment);
        s.triggerDiagnosticDataUpload(settings(0, 0, uri));
        ASSERT_TRUE(testtools::eventually([&] { return fresh.runs() == 1; }));
        EXPECT_EQ(fresh.argv(1), (std::vector<std::string>{FakeUploader::program(), "http://127.0.0.1:9/d/x.tgz",
                                                           "serial-1", "s3cret", "not-a-date-time",
                                                           "not-a-date-time"}));
    }
    // Each service has ended with its loop round and waited for its run, so the log is complete
    // when it is searched for the password.
    for (const std::string& line : journal.messages())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// runUploader returns -1 here without starting anything; that counts as a failed try, so one retry
// makes two tries.
TEST_F(UploadService, TriesAMissingUploaderLikeAFailedOne)
{
    environment.uploaderPath = dir.path("missing-uploader");
    service().triggerDiagnosticDataUpload(settings(1));
    ASSERT_TRUE(ended());
    EXPECT_EQ(states.states(), (std::vector<std::int32_t>{Uploading, UploadFailed}));
    EXPECT_EQ(tries().size(), 2u);
}

TEST_F(UploadService, UploadsWithAnEmptyUserWhenTheUserFileIsMissing)
{
    environment.userFile = dir.path("no-user");
    uploader.exitCodes("0");
    service().triggerDiagnosticDataUpload(settings());
    ASSERT_TRUE(ended());
    // Index 2 is the user. The upload goes on with an empty argument in its place, so the password
    // stays at index 3.
    EXPECT_EQ(uploader.argv(1).at(2), "");
    EXPECT_TRUE(journal.contains(3, dir.path("no-user") + " is not existing, username not defined!\n"));
}

TEST_F(UploadService, RefusesTriggersWithoutTargetAndLeavesTheStateAlone)
{
    // When both values are missing, the URI is the one reported, which the first case fixes.
    const struct {
        std::string uri;
        std::string fileName;
        const char* text;
    } cases[] = {
        {"", "", "no uri to upload to was given"},
        {"", "x.tgz", "no uri to upload to was given"},
        {"http://127.0.0.1/", "", "no filename to upload to was given"},
        {"-oProxyCommand=x", "x.tgz", "the uri must not start with '-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = settings();
        s.uri = c.uri;
        s.fileName = c.fileName;
        try {
            service().triggerDiagnosticDataUpload(s);
            ADD_FAILURE() << "accepted";
        } catch (const UploadRefused& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_TRUE(states.states().empty());
    EXPECT_EQ(uploader.runs(), 0);
}

// One upload runs, one waits and a third is refused; reading the state is what makes room for the
// waiting one.
TEST_F(UploadService, RefusesATriggerWhileUploadingAndQueuesOneAfterTheStateWasRead)
{
    uploader.hold();
    uploader.exitCodes("0");
    service().triggerDiagnosticDataUpload(settings());
    ASSERT_TRUE(testtools::eventually([&] { return uploader.runs() == 1; }));
    // Nobody has read Uploading yet, so the service still counts as busy.
    EXPECT_THROW(service().triggerDiagnosticDataUpload(settings()), UploadRefused);

    // The read acknowledges Uploading; the upload runs on.
    EXPECT_EQ(service().getDiagnosticsState(), Uploading);
    EXPECT_EQ(service().getDiagnosticsState(), Idle);
    const auto start = std::chrono::steady_clock::now();
    service().triggerDiagnosticDataUpload(settings(0, 0, "http://127.0.0.1:9/second/"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the trigger waited for the running upload";
    try {
        service().triggerDiagnosticDataUpload(settings());
        ADD_FAILURE() << "a third upload was accepted";
    } catch (const UploadRefused& e) {
        EXPECT_STREQ(e.what(), "Another upload already in progress");
    }
    EXPECT_EQ(uploader.runs(), 1);

    uploader.release();
    // Waiting for ended() would stop at the first Uploaded; four entries mean that both uploads
    // are over.
    ASSERT_TRUE(testtools::eventually([&] { return states.states().size() == 4; }, 10s));
    EXPECT_EQ(states.states(), (std::vector<std::int32_t>{Uploading, Uploaded, Uploading, Uploaded}));
    ASSERT_EQ(uploader.runs(), 2);
    EXPECT_EQ(uploader.argv(2).at(1), "http://127.0.0.1:9/second/x.tgz");
}

TEST_F(UploadService, WaitsForTheRunningUploaderWhenItEnds)
{
    uploader.hold();
    uploader.exitCodes("1");
    // Five retries a minute apart: if the pause were not cut short, the end would take far longer
    // than the 30 second limit.
    service().triggerDiagnosticDataUpload(settings(5, 60000));
    ASSERT_TRUE(testtools::eventually([&] { return uploader.runs() == 1; }));
    // The release needs its own thread, because reset() below blocks until the held run ends.
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        uploader.release();
    });
    const auto start = std::chrono::steady_clock::now();
    service_.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    releaser.join();
    // The release comes 200 ms after its thread starts, which may be slightly before the clock
    // does, so the limit of 150 ms leaves room.
    EXPECT_GE(took, 150ms) << "the running uploader was not waited for";
    EXPECT_LT(took, 30s) << "the pause before the next try was not cut short";
    EXPECT_EQ(uploader.runs(), 1);
}

}  // namespace
}  // namespace diagnostics
