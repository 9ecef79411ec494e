// State2.Issues: the listing on the container, board and connector objects
// and the NewIssues / ClearedIssues signals the core's callbacks send.

#include "DBusErrorMatchers.hpp"
#include "RunningService.hpp"

#include "dbus/State2Issues.hpp"

#include <gtest/gtest.h>
#include <syslog.h>
#include <tuple>

namespace {

using tessardtest::issuesInterface;
using tessardtest::manager2;
using tessardtest::RunningService;
using tessardtest::throwsDBusError;
using Listing = std::vector<std::tuple<guint32, Glib::ustring>>;

const std::string container = manager2 + "/PowerBoards";
const std::string boardPath = manager2 + "/PowerBoards/1";

// Uses EXPECT because gtest's ASSERT macros need a void function. A failed call returns an empty
// listing, but the recorded failure still fails a test that expects emptiness.
Listing listing(RunningService& service, const std::string& path)
{
    const auto result = service.call(path, issuesInterface, "GetListing");
    EXPECT_TRUE(result.ok) << result.errorMessage;
    if (!result.ok)
        return {};
    // The reply is a tuple around one array of (timestamp, identifier) pairs, hence the child 0
    // below.
    EXPECT_EQ(result.reply.get_type_string(), "(a(us))");
    Glib::Variant<Listing> issues;
    result.reply.get_child(issues, 0);
    return issues.get();
}

// (timestamp, identifiers) of an issue signal.
std::tuple<guint32, std::vector<Glib::ustring>> issueArguments(const tessardtest::ReceivedSignal& signal)
{
    // Unlike a method's single return value, the signal's arguments are the tuple itself, so the
    // whole of it is cast and no child is taken.
    EXPECT_EQ(signal.parameters.get_type_string(), "(uas)");
    return Glib::VariantBase::cast_dynamic<Glib::Variant<std::tuple<guint32, std::vector<Glib::ustring>>>>(
               signal.parameters)
        .get();
}

// Each test makes its RunningService as a local, so the service is gone before the bus it is
// connected to.
class State2IssuesTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(State2IssuesTest, ListsNothingBeforeAnyIssue)
{
    RunningService service(bus);
    for (const std::string& path : {container, boardPath, tessardtest::connectorPath}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(listing(service, path).empty());
    }
}

TEST_F(State2IssuesTest, SignalsFaultCodesOnTheConnectorAndListsThemEverywhere)
{
    RunningService service(bus);
    // Dereferencing the owner relies on the service's constructor, which has already waited for
    // the name to be taken. The recorder must exist before the first issue is raised, or its
    // signal would be missed.
    tessardtest::SignalRecorder recorder(bus, *bus.nameOwner(tessardtest::busName), issuesInterface);

    service.board().raiseIssues(1, 1700000000, {"PB03", "PB12"});
    auto signals = recorder.waitFor(1);
    // waitFor(1) returns as soon as one signal is there; settling then shows that no second one
    // follows, so both codes travel in a single signal and neither the board nor the container
    // sends its own.
    ASSERT_EQ(recorder.settle().size(), 1u);
    EXPECT_EQ(signals[0].path, tessardtest::connectorPath);
    EXPECT_EQ(signals[0].member, "NewIssues");
    EXPECT_EQ(issueArguments(signals[0]),
              std::make_tuple(guint32{1700000000}, std::vector<Glib::ustring>{"PB03", "PB12"}));
    // The one timestamp of the raise is repeated for each code in the listing.
    const Listing both = {{1700000000, "PB03"}, {1700000000, "PB12"}};
    for (const std::string& path : {container, boardPath, tessardtest::connectorPath}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(listing(service, path), both);
    }

    service.board().clearIssues(1, 1700000100, {"PB03"});
    signals = recorder.waitFor(2);
    ASSERT_EQ(recorder.settle().size(), 2u);
    EXPECT_EQ(signals[1].path, tessardtest::connectorPath);
    EXPECT_EQ(signals[1].member, "ClearedIssues");
    EXPECT_EQ(issueArguments(signals[1]), std::make_tuple(guint32{1700000100}, std::vector<Glib::ustring>{"PB03"}));
    // Clearing takes out PB03 alone; PB12 keeps the time it was raised, 1700000000, not the time
    // of the clearing.
    EXPECT_EQ(listing(service, tessardtest::connectorPath), (Listing{{1700000000, "PB12"}}));
    // GVariant's annotated text form puts uint32 before the number, while strings in an array
    // carry no type.
    EXPECT_TRUE(journal.contains(
        LOG_DEBUG, "signaling ClearedIssues for object: " + tessardtest::connectorPath +
                       ", interface: com.kovanta.State2.Issues, parameters: (uint32 1700000100, ['PB03']), "));
}

TEST_F(State2IssuesTest, SignalsTheLostLinkOnTheBoardObject)
{
    RunningService service(bus);
    tessardtest::SignalRecorder recorder(bus, *bus.nameOwner(tessardtest::busName), issuesInterface);

    // The first argument picks the object: 0 signals on the board, where 1 in the test above
    // signalled on its connector.
    service.board().raiseIssues(0, 1700000200, {"CB00"});
    service.board().clearIssues(0, 1700000300, {"CB00"});
    const auto signals = recorder.waitFor(2);
    // Exactly two signals in all, so the connector gets no copy of the board's issue.
    ASSERT_EQ(recorder.settle().size(), 2u);
    EXPECT_EQ(signals[0].path, boardPath);
    EXPECT_EQ(signals[0].member, "NewIssues");
    EXPECT_EQ(signals[1].path, boardPath);
    EXPECT_EQ(signals[1].member, "ClearedIssues");
    EXPECT_EQ(issueArguments(signals[1]), std::make_tuple(guint32{1700000300}, std::vector<Glib::ustring>{"CB00"}));
}

// An issue raised with 0 is signalled on the board object only, yet a client that reads just the
// connector still finds it in the listing there.
TEST_F(State2IssuesTest, ListsTheLostLinkOnTheConnectorToo)
{
    RunningService service(bus);
    service.board().raiseIssues(0, 1700000200, {"CB00"});
    EXPECT_EQ(listing(service, tessardtest::connectorPath), (Listing{{1700000200, "CB00"}}));
}

// Calls the interface object directly, without a bus or a service thread, so the errors are caught
// as thrown.
TEST(State2IssuesInterface, RefusesOtherObjectsMethodsAndProperties)
{
    tessardtest::FakePowerBoard fake;
    tessardtest::FakeRouter router;
    dbus::State2Issues issues(tessardtest::makeDependencies({&fake}, {1}, router));
    Glib::VariantBase out;
    // With one board that has one connector, numbering starts at 1: board 2, connector 2 and board
    // 0 all lie outside it.
    for (const std::string& path : {manager2 + "/PowerBoards/2", manager2 + "/PowerBoards/1/Connectors/2",
                                    manager2 + "/PowerBoards/0"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(throwsDBusError([&] { issues.onMethodCall("", path, "GetListing", {}); },
                                    Gio::DBus::Error::UNKNOWN_OBJECT, "object " + path + " unknown"));
    }
    // The path is a valid one here and below, so the refusal can only be about the method or
    // property name.
    EXPECT_TRUE(throwsDBusError([&] { issues.onMethodCall("", boardPath, "GetIssues", {}); },
                                Gio::DBus::Error::UNKNOWN_METHOD, "method GetIssues unknown"));
    EXPECT_TRUE(throwsDBusError([&] { issues.onGetProperty(out, "", boardPath, "Issues"); },
                                Gio::DBus::Error::UNKNOWN_PROPERTY, "property Issues unknown"));
}

}  // namespace
