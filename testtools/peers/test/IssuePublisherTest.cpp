/*
 * Puts three fake publishers through one sequence: issues set before joining, then raised, cleared
 * and finally emptied across a leave and rejoin. A table gives each publisher's factory and one
 * object path, and the test drives them through the IssuePublisher base alone. Changes are checked
 * from the client's side, by GetListing calls over a private bus and by the signals that a
 * SignalLog collects. Signals reach the log only while the main context is pumped, so they are
 * compared after a wait.
 */
#include "PeerTestSupport.hpp"

#include <peers/FakeQuellan.hpp>
#include <peers/FakeTessard.hpp>
#include <peers/FakeVigild.hpp>

#include <functional>
#include <memory>

using testtools::IssuePublisher;
using namespace peertest;

namespace {

struct Publisher {
    const char* name;
    std::function<std::unique_ptr<IssuePublisher>(const std::string& address)> make;  // not on the bus yet
    std::string path;  // an object with State2.Issues
};

const std::vector<Publisher>& publishers()
{
    static const std::vector<Publisher> all = {
        {"tessard",
         [](const std::string& address) {
             return std::make_unique<testtools::FakeTessard>(address, testtools::FakeTessardOptions{{1, 2}, false});
         },
         testtools::FakeTessard::connectorPath(2, 2)},
        {"quellan",
         [](const std::string& address) {
             return std::make_unique<testtools::FakeQuellan>(address, testtools::FakeQuellanOptions{false});
         },
         testtools::FakeQuellan::issuesPath},
        {"vigild",
         [](const std::string& address) {
             return std::make_unique<testtools::FakeVigild>(address, testtools::FakeVigildOptions{false});
         },
         testtools::FakeVigild::issuesPath},
    };
    return all;
}

std::string listing(const Glib::RefPtr<Gio::DBus::Connection>& client, const IssuePublisher& publisher,
                    const std::string& path)
{
    auto answer = testtools::callMethod(client, publisher.busName(), path, IssuePublisher::issuesInterface,
                                        "GetListing");
    // A failed call comes back as its error text, which matches no expected listing and so shows
    // the cause in the test's output.
    return answer.ok ? std::string(answer.reply.print()) : answer.errorName + " " + answer.errorMessage;
}

}  // namespace

// What a publisher has at its start is listed; a change joins or leaves the
// listing and goes out as the signal from its object.
TEST(IssuePublishers, ListTheirIssuesAndSignalEachChange)
{
    for (const Publisher& p : publishers()) {
        SCOPED_TRACE(p.name);
        testtools::PrivateBus bus;
        auto client = bus.connect();
        auto publisher = p.make(bus.address());
        publisher->setIssues(p.path, {{50, "CB26"}});
        publisher->join();
        // Must subscribe before the first raise, since a signal sent earlier would not be logged.
        SignalLog signals(publisher->busName());
        EXPECT_EQ(listing(client, *publisher, p.path), "([(50, 'CB26')],)");

        // CB26 is already active since 50 and keeps that time, so only CB27 is listed with 60; the
        // signal still names both codes.
        publisher->raiseIssues(p.path, 60, {"CB27", "CB26"});
        EXPECT_EQ(listing(client, *publisher, p.path), "([(50, 'CB26'), (60, 'CB27')],)");
        publisher->clearIssues(p.path, 70, {"CB26"});
        EXPECT_EQ(listing(client, *publisher, p.path), "([(60, 'CB27')],)");
        ASSERT_TRUE(signals.waitFor(2));
        EXPECT_EQ(signals.seen, (std::vector<std::string>{
                                    p.path + " com.kovanta.State2.Issues.NewIssues (60, ['CB27', 'CB26'])",
                                    p.path + " com.kovanta.State2.Issues.ClearedIssues (70, ['CB26'])"}));
        // One call each after the join, the raise and the clear.
        EXPECT_EQ(publisher->listingCalls(p.path), 3u);
        EXPECT_EQ(publisher->issues(p.path), (std::vector<testtools::ActiveIssue>{{60, "CB27"}}));

        // A restarted publisher lists what it has then.
        publisher->leave();
        publisher->setIssues(p.path, {});
        publisher->join();
        EXPECT_EQ(listing(client, *publisher, p.path), "([],)");

        EXPECT_THROW(publisher->setIssues("/com/kovanta/Nothing", {}), std::invalid_argument);
        EXPECT_THROW(publisher->raiseIssues("/", 80, {"CB26"}), std::invalid_argument);
    }
}
