/*
 * Feeds issues to an IssueTracker under the object paths of their publishers and checks where they
 * end up in the tree below /com/kovanta/Morvend1. An issue is filed on the matching object and
 * also on the root; a separate emit call then turns the filed changes into signals. Results are
 * read from the tracker itself, from the recorded signals, and through the two D-Bus interfaces,
 * which reach the tracker through the shared DaemonContext. Time stands still unless a test passes
 * seconds, which the delayed write of the error counter needs.
 */
#include "DaemonContext.hpp"
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "TempDirectory.hpp"
#include "dbus/State2IssuesBox.hpp"
#include "dbus/State2IssuesExtension.hpp"
#include "issues/IssueCatalog.hpp"
#include "issues/IssueTracker.hpp"

#include <giomm/dbuserror.h>
#include <gtest/gtest.h>
#include <tuple>

using framework::issues::Issue;
using morvend::issues::IssueTracker;
using Records = std::vector<std::pair<std::uint32_t, std::string>>;

namespace {

// The first four paths belong to publishers and are what add() and clear() take; those below
// /com/kovanta/Morvend1 are the tracker's own objects, used for reading back.
const std::string tessardConnector11 = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1";
const std::string tessardConnector12 = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/2";
const std::string tessardBoard1 = "/com/kovanta/PowerBoardManager2/PowerBoards/1";
const std::string quellan = "/com/kovanta/Hems1/ModBus";
const std::string root = "/com/kovanta/Morvend1";
const std::string comBoard = "/com/kovanta/Morvend1/ComBoard";
const std::string board1 = "/com/kovanta/Morvend1/PowerBoards/1";
const std::string connector11 = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1";
const std::string connector12 = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/2";

// The tracker of a 2x2 topology with the test catalogue (PB02, PB61, PB62,
// CB00 Error; PB07, PB60, CB26, CB31 Warning), its interfaces and a recorder
// of the signals it emits.
struct TrackerTest : ::testing::Test {
    TrackerTest() : env({{1, {1, 2}}, {2, {1, 2}}}), catalog(MORVEND_TEST_CATALOG)
    {
        catalog.load();
        // The tracker receives the catalogue only through the context, so this pointer has to be
        // set before the tracker is constructed.
        env.context.issueCatalog = &catalog;
        tracker = std::make_unique<IssueTracker>(&env.context,
                                                 morvend::issues::IssueTrackerSettings{dir.path("Error_Counter.json")});
        daemon.topology = &env.topology;
        daemon.issueTracker = tracker.get();
        daemon.issueCatalog = &catalog;
    }

    // What a NewIssues / ClearedIssues of a publisher does.
    void add(const std::string& publisher, std::uint32_t timestamp, std::vector<const char*> ids)
    {
        // Filing and signalling are separate steps: the whole batch is filed first, so that ids
        // with the same time stamp can share one signal.
        for (const char* id : ids)
            tracker->addIssue(publisher, Issue(timestamp, id));
        tracker->emitNewIssues(publisher);
    }
    void clear(const std::string& publisher, std::vector<const char*> ids)
    {
        // No time stamp is passed here; the ClearedIssues signal takes it from the issue as it was
        // added.
        for (const char* id : ids)
            tracker->deleteIssue(publisher, id);
        tracker->emitClearedIssues(publisher);
    }

    std::vector<std::string> ids(const std::string& path) const
    {
        // The ids come out in key order, not in the order they were added: CB26, CB31, CB00 are
        // read back from the root as CB00, CB26, CB31.
        std::vector<std::string> result;
        for (const auto& [id, issue] : tracker->getIssues(path))
            result.push_back(id.raw());
        return result;
    }
    std::vector<IssueEmission> signals() const { return env.emitter.issueSignals(); }
    std::uint32_t combinedCode(const std::string& path = root)
    {
        // Calls the property handler directly, with ":1.5" as the sender's bus name. cast_dynamic
        // throws if the value is not a guint32, so a changed property type fails the test as well.
        return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(
                   box.onGetProperty(":1.5", path, "CombinedIssueCode"))
            .get();
    }
    std::uint32_t state(const std::string& path)
    {
        return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(extension.onGetProperty(":1.5", path, "State"))
            .get();
    }
    using ListingRecord = std::tuple<guint32, guint32, Glib::ustring, Glib::ustring,
                                     std::map<Glib::ustring, Glib::VariantBase>>;
    std::vector<ListingRecord> listing(const std::string& path)
    {
        Glib::Variant<std::vector<ListingRecord>> records;
        // The reply is a tuple of return values; child 0 is the array of records.
        extension.onMethodCall(":1.5", path, "GetListing", {}).get_child(records, 0);
        return records.get();
    }
    std::vector<Glib::ustring> simplified(const std::string& path)
    {
        Glib::Variant<std::vector<Glib::ustring>> records;
        extension.onMethodCall(":1.5", path, "GetSimplifiedListing", {}).get_child(records, 0);
        return records.get();
    }

    // Members are destroyed in reverse order, so the tracker goes before the catalogue and
    // environment it points to and before the directory of its counter file. Keep the tracker
    // below them.
    testtools::TempDirectory dir;
    LogRecorder log;
    MachineEnvironment env;
    morvend::issues::IssueCatalog catalog;
    std::unique_ptr<IssueTracker> tracker;
    morvend::DaemonContext daemon;
    // Both interfaces are built before the constructor body fills in the daemon context; that
    // works because they are given its address and are not called until a test runs.
    morvend::dbus::State2IssuesBox box{&daemon};
    morvend::dbus::State2IssuesExtension extension{&daemon};
};

}  // namespace

TEST_F(TrackerTest, FilesATessardIssueOnItsConnectorAndTheRootAndSignalsTheConnectorOnly)
{
    add(tessardConnector11, 100, {"PB02"});
    EXPECT_EQ(ids(connector11), std::vector<std::string>{"PB02"});
    EXPECT_EQ(ids(root), std::vector<std::string>{"PB02"});
    EXPECT_TRUE(ids(board1).empty());
    // The root holds the issue too, yet there is one signal only, from the connector.
    ASSERT_EQ(signals().size(), 1u);
    EXPECT_EQ(signals()[0].path, connector11);
    EXPECT_EQ(signals()[0].interface, "com.kovanta.State2.Issues.Extension");
    EXPECT_EQ(signals()[0].name, "NewIssues");
    EXPECT_EQ(signals()[0].timestamp, 100u);
    // Each record pairs the kind with the id; 2 is Error and 1 is Warning.
    EXPECT_EQ(signals()[0].records, (Records{{2, "PB02"}}));
    EXPECT_EQ(combinedCode(), 1u);
    EXPECT_EQ(combinedCode(connector11), 1u);
}

TEST_F(TrackerTest, CombinesPowerBoardIssuesIntoBitsOfTheTable)
{
    // PB02 and PB61 share bit 1, so together they still give 1, while PB07 and PB62 give 2 | 32768
    // = 32770. CB26 has no entry in the table: it adds nothing to the code and leaves one error
    // record.
    struct Case {
        std::vector<const char*> ids;
        std::uint32_t code;
        size_t notInTable;
    } cases[] = {
        {{"PB02", "PB61"}, 1, 0},
        {{"PB62"}, 32768, 0},
        {{"PB60"}, 16384, 0},
        {{"PB07", "PB62"}, 2 | 32768, 0},
        {{"CB26"}, 0, 1},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.ids.begin(), c.ids.end())));
        add(tessardConnector11, 100, c.ids);
        // Created after add(), so that only messages from reading the property are counted.
        LogRecorder caseLog;
        EXPECT_EQ(combinedCode(), c.code);
        EXPECT_EQ(caseLog.count("getCICMappingBit : key not found", 3), c.notInTable);
        // The tracker lives through all cases; without this the bits of one case would show up in
        // the next.
        clear(tessardConnector11, c.ids);
    }
}

TEST_F(TrackerTest, FilesIssuesOfOtherPublisherObjectsOnTheComBoard)
{
    add(quellan, 50, {"CB26"});
    add("/com/kovanta/PowerBoardManager2", 51, {"CB31"});
    add(tessardBoard1, 52, {"CB00"});
    // Neither publisher path names a power board, so both issues go to the ComBoard; CB00 came
    // from a board's path and stays on that board, despite its id.
    EXPECT_EQ(ids(comBoard), (std::vector<std::string>{"CB26", "CB31"}));
    EXPECT_EQ(ids(board1), std::vector<std::string>{"CB00"});
    EXPECT_EQ(ids(root), (std::vector<std::string>{"CB00", "CB26", "CB31"}));
    ASSERT_EQ(signals().size(), 3u);
    EXPECT_EQ(signals()[0].path, comBoard);
    EXPECT_EQ(signals()[2].path, board1);
}

TEST_F(TrackerTest, SignalsAWarningAndAnErrorOfOneBatchTogetherAndCountTheErrorOnce)
{
    const auto before = tracker->getErrorCounter();
    add(tessardConnector12, 300, {"PB07", "PB02"});
    ASSERT_EQ(signals().size(), 1u);
    // The records keep the order in which the issues were added, PB07 before PB02, unlike the
    // sorted ids of getIssues().
    EXPECT_EQ(signals()[0].records, (Records{{1, "PB07"}, {2, "PB02"}}));
    EXPECT_EQ(tracker->getErrorCounter(), before + 1);
    // State is the highest kind active on the object: 2 with the error present, 1 once only the
    // warning is left, 0 with no issue.
    EXPECT_EQ(state(connector12), 2u);
    EXPECT_EQ(state(root), 2u);
    EXPECT_EQ(state(connector11), 0u);

    clear(tessardConnector12, {"PB02"});
    EXPECT_EQ(state(connector12), 1u);
    EXPECT_EQ(state(root), 1u);
}

TEST_F(TrackerTest, CountsAnErrorOnlyWhenItBecomesActive)
{
    add(tessardConnector11, 100, {"PB02"});
    add(tessardConnector11, 160, {"PB02"});  // a publisher restart announces it again
    EXPECT_EQ(tracker->getErrorCounter(), 1u);
    EXPECT_EQ(signals().size(), 2u) << "announced again all the same";
    EXPECT_EQ(tracker->getIssues(connector11).at("PB02").timestamp, 160u);
    add(tessardConnector12, 170, {"PB02"});  // another connector: a new error
    clear(tessardConnector11, {"PB02"});
    add(tessardConnector11, 200, {"PB02"});  // active again after it was cleared
    // Of four adds three count: the first, the one on the other connector and the one after the
    // clear. The repeat at 160 only renews the time stamp, and the copy on the root is not counted
    // separately.
    EXPECT_EQ(tracker->getErrorCounter(), 3u);
    // The counter file is written 30 s after the first unsaved increment, so it cannot be checked
    // earlier.
    env.passSeconds(30);
    EXPECT_EQ(dir.read("Error_Counter.json"), "{\n    \"ErrorsOverLifetime\": \"3\"\n}\n");
}

TEST_F(TrackerTest, KeepsAnIssueOnTheRootWhileAnotherObjectHoldsIt)
{
    add(tessardConnector11, 100, {"PB02"});
    add(tessardConnector12, 110, {"PB02"});
    clear(tessardConnector11, {"PB02"});
    EXPECT_TRUE(ids(connector11).empty());
    EXPECT_EQ(ids(root), std::vector<std::string>{"PB02"});
    // The root's entry now carries the stamp of the connector that still holds the issue, 110 and
    // not 100.
    EXPECT_EQ(tracker->getIssues(root).at("PB02").timestamp, 110u);
    EXPECT_EQ(combinedCode(), 1u);
    clear(tessardConnector12, {"PB02"});
    EXPECT_TRUE(ids(root).empty());
    EXPECT_EQ(combinedCode(), 0u);
}

TEST_F(TrackerTest, ClearsWithTheAddTimeStampsOneSignalPerStamp)
{
    add(tessardConnector11, 100, {"PB02"});
    add(tessardConnector11, 200, {"PB07"});
    // Drops the two NewIssues signals, so that the indexes below refer to ClearedIssues only.
    env.emitter.clear();
    clear(tessardConnector11, {"PB02", "PB07"});
    ASSERT_EQ(signals().size(), 2u);
    EXPECT_EQ(signals()[0].name, "ClearedIssues");
    EXPECT_EQ(signals()[0].timestamp, 100u);
    EXPECT_EQ(signals()[0].records, (Records{{2, "PB02"}}));
    EXPECT_EQ(signals()[1].timestamp, 200u);
    EXPECT_EQ(signals()[1].records, (Records{{1, "PB07"}}));
}

TEST_F(TrackerTest, SplitsAListingIntoOneSignalPerRunOfEqualStamps)
{
    // Calls addIssue() directly because add() gives a whole batch one stamp. The stamps 10, 10,
    // 20, 30 form three runs and so three signals.
    for (auto [timestamp, id] : {std::pair{10u, "PB02"}, {10u, "PB07"}, {20u, "PB60"}, {30u, "PB62"}})
        tracker->addIssue(tessardConnector11, Issue(timestamp, id));
    tracker->emitNewIssues(tessardConnector11);
    ASSERT_EQ(signals().size(), 3u);
    EXPECT_EQ(signals()[0].records, (Records{{2, "PB02"}, {1, "PB07"}}));
    EXPECT_EQ(signals()[1].timestamp, 20u);
    EXPECT_EQ(signals()[2].timestamp, 30u);
}

TEST_F(TrackerTest, ListsAnIdWithoutRecordOnlyInTheSimplifiedListing)
{
    add(tessardConnector11, 100, {"PB99", "PB02"});
    EXPECT_EQ(simplified(connector11), (std::vector<Glib::ustring>{"PB02", "PB99"}));
    const auto records = listing(connector11);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::get<2>(records[0]), "PB02");
    EXPECT_EQ(log.count("No record for issue 'PB99' found in Issue Catalog - skipping", 3), 1u);
    ASSERT_EQ(signals().size(), 1u);
    // The signal leaves PB99 out as well, but the known id of the same batch is still announced.
    EXPECT_EQ(signals()[0].records, (Records{{2, "PB02"}}));
    clear(tessardConnector11, {"PB99"});
    EXPECT_EQ(signals().size(), 1u) << "no ClearedIssues for an id without record";
    EXPECT_EQ(state(connector11), 2u);
}

TEST_F(TrackerTest, ListsCatalogueDataPerObject)
{
    add(tessardConnector11, 100, {"PB02"});
    add(tessardBoard1, 101, {"CB00"});
    add(quellan, 102, {"CB26"});

    const auto boardRecords = listing(board1);
    ASSERT_EQ(boardRecords.size(), 1u);
    EXPECT_EQ(std::get<2>(boardRecords[0]), "CB00");
    // The root lists the issues of the connector, the board and the ComBoard together.
    EXPECT_EQ(listing(root).size(), 3u);

    const auto records = listing(connector11);
    ASSERT_EQ(records.size(), 1u);
    const auto& [timestamp, type, id, shortInfo, dictionary] = records[0];
    EXPECT_EQ(timestamp, 100u);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(shortInfo, "Residual current detected");
    EXPECT_EQ(id, "PB02");
    ASSERT_EQ(dictionary.size(), 4u);
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(dictionary.at("vendorId")).get(), "kovanta");
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(dictionary.at("vendorErrorCode")).get(),
              "0x0002");
    EXPECT_EQ(dictionary.count("detailedDescription"), 1u);
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(dictionary.at("ocppErrorCode")).get(), 3u);
    // A record with only a short text carries the OCPP code alone.
    EXPECT_EQ(std::get<4>(listing(comBoard).at(0)).size(), 1u);
}

TEST_F(TrackerTest, IgnoresObjectsAndClearsItDoesNotKnow)
{
    EXPECT_FALSE(tracker->addIssue("/com/kovanta/PowerBoardManager2/PowerBoards/3/Connectors/1", Issue(1, "PB02")));
    // The topology has boards 1 and 2 only. The message names the translated path, not the
    // publisher's, which matters when searching a log for it.
    EXPECT_EQ(log.countContaining("Invalid key /com/kovanta/Morvend1/PowerBoards/3/Connectors/1 for Issue PB02"), 1u);
    // Clearing an issue that is not active is reported with the same message and emits no signal.
    clear(tessardConnector11, {"PB07"});
    EXPECT_EQ(log.countContaining("Invalid key " + connector11 + " for Issue PB07"), 1u);
    // An empty batch still reaches emitNewIssues(), which must stay silent when nothing was filed.
    add(tessardConnector11, 5, {});
    EXPECT_TRUE(signals().empty());
    EXPECT_TRUE(ids(root).empty());
    EXPECT_EQ(tracker->getErrorCounter(), 0u);
}

TEST_F(TrackerTest, AnswersInvalidArgsForAPathWithoutIssues)
{
    const std::string path = "/com/kovanta/Morvend1/PowerBoards/3";
    auto expectInvalid = [&](const std::function<void()>& call) {
        try {
            call();
            // Reached only if the call returned normally; without it a missing exception would go
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Gio::DBus::Error& e) {
            EXPECT_EQ(e.code(), Gio::DBus::Error::INVALID_ARGS);
            EXPECT_EQ(e.what(), "Invalid argument: " + path);
        }
    };
    expectInvalid([&] { listing(path); });
    expectInvalid([&] { simplified(path); });
    expectInvalid([&] { combinedCode(path); });
    expectInvalid([&] { state(path); });
    // Both listings and the combined code share this message, hence 3; State has a message of its
    // own.
    EXPECT_EQ(log.countContaining("No issues are listed for OBJ: " + path), 3u);
    EXPECT_EQ(log.countContaining("No State is listed for OBJ: " + path), 1u);
    EXPECT_THROW(extension.onMethodCall(":1.5", root, "Clear", {}), Gio::DBus::Error);
    // State belongs to the extension interface, so the box must refuse it even for a path that
    // exists.
    EXPECT_THROW(box.onGetProperty(":1.5", root, "State"), Gio::DBus::Error);
}
