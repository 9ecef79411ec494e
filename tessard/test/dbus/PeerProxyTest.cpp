// followPeerSignals: the gate in front of every handler of a peer's signals.
// The signals are raised on the proxy by hand, so the gate is seen on its
// own, whatever filtering GDBus itself applies before it.

#include "FakePeers.hpp"

#include "dbus/PeerProxy.hpp"

#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <syslog.h>

namespace {

TEST(PeerSignals, ReachTheHandlerOnlyFromTheOwnerOfTheNameAndNeverThrow)
{
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    auto tarnwick = tessardtest::startTarnwick(bus);
    const std::string owner = tarnwick->uniqueName();
    dbus::CallbackGuard guard;
    std::vector<std::string> heard;
    const auto proxy = dbus::followPeerSignals(
        tessardtest::tarnwickName, tessardtest::tarnwickPath, tessardtest::tarnwickInterface, guard, "tarnwick",
        [&](const Glib::ustring& signalName, const Glib::VariantContainerBase&) {
            heard.push_back(signalName);
            if (signalName == "Broken")
                throw std::runtime_error("handler broken");
        });
    const auto parameters = Glib::VariantContainerBase::create_tuple(Glib::Variant<gint32>::create(1));
    const auto raise = [&](const std::string& sender, const char* signalName) {
        g_signal_emit_by_name(proxy->gobj(), "g-signal", sender.c_str(), signalName,
                              const_cast<GVariant*>(parameters.gobj()));
    };

    raise(":1.999", "Forged");
    raise(owner, "Real");
    raise(owner, "Broken");
    EXPECT_EQ(heard, (std::vector<std::string>{"Real", "Broken"}));
    EXPECT_TRUE(journal.contains(
        LOG_WARNING, "tarnwick: ignored Forged from :1.999, which does not own com.kovanta.tarnwick"));
    EXPECT_TRUE(journal.contains(LOG_ERR, "tarnwick: failed to handle Broken: handler broken"));

    // Once the peer has gone, its old connection name counts for nothing.
    tarnwick.reset();
    ASSERT_TRUE(testtools::pumpUntil([&] { return proxy->get_name_owner().empty(); }));
    raise(owner, "Late");
    // A closed guard silences the handler altogether.
    tarnwick = tessardtest::startTarnwick(bus);
    ASSERT_TRUE(testtools::pumpUntil([&] { return proxy->get_name_owner() == tarnwick->uniqueName(); }));
    guard.close();
    raise(tarnwick->uniqueName(), "Closed");
    EXPECT_EQ(heard, (std::vector<std::string>{"Real", "Broken"}));
}

}  // namespace
