// The rules every fake follows: changes announced as the interface
// description says, writes refused as the daemons refuse them.

#include "PeerTestSupport.hpp"

#include <peers/PeerService.hpp>

#include <functional>
#include <future>

using namespace peertest;

namespace {

const char* const serviceName = "com.kovanta.test";
const char* const path = "/com/kovanta/Test";
const char* const interface = "com.kovanta.Test.Values";

// One property for each way of announcing: without the annotation a change is sent with its value,
// which is the D-Bus default. Quiet looks just like Plain here, so only neverAnnounce() can tell
// them apart.
const char* const valuesXml = R"(<interface name='com.kovanta.Test.Values'>
  <property name='Plain' type='u' access='read'/>
  <property name='Off' type='u' access='read'>
    <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='false'/>
  </property>
  <property name='Fixed' type='u' access='read'>
    <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='const'/>
  </property>
  <property name='Dropped' type='u' access='read'>
    <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='invalidates'/>
  </property>
  <property name='Quiet' type='u' access='read'/>
  <property name='Label' type='s' access='readwrite'/>
</interface>)";

// A peer with one object; its daemon never announces Quiet.
class ValuesPeer : public testtools::PeerService {
public:
    // Object and exception are in place before join(), so no client can meet the peer half set up.
    explicit ValuesPeer(const std::string& address) : PeerService(address, serviceName)
    {
        addObject(path, {valuesXml});
        neverAnnounce(interface, "Quiet");
        join();
    }
    // Leaves while the object is still a whole ValuesPeer, before the base class is destroyed. The
    // hanging test relies on this too, as it creates a second peer under the same name once the
    // first is gone.
    ~ValuesPeer() override { leave(); }
};

// "changed names | invalidated names" of one PropertiesChanged.
std::string describe(const Glib::VariantContainerBase& parameters)
{
    // The signal carries (interface, changed values, invalidated names); child 0 is skipped
    // because the test peer has a single interface.
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
    parameters.get_child(changed, 1);
    Glib::Variant<std::vector<Glib::ustring>> invalidated;
    parameters.get_child(invalidated, 2);
    std::string text;
    // The map yields names in sorted order, so the text does not depend on the order of sending.
    // Each changed name is followed by a space and each invalidated one preceded by it: "Plain |",
    // "| Dropped", "Plain | Dropped".
    for (const auto& [name, value] : changed.get())
        text += name + " ";
    text += "|";
    for (const Glib::ustring& name : invalidated.get())
        text += " " + name;
    return text;
}

TEST(PeerService, AnnouncesAChangeAsTheInterfaceDescriptionSays)
{
    testtools::PrivateBus bus;
    ValuesPeer peer(bus.address());
    auto client = bus.connect();
    std::vector<std::string> seen;
    client->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            seen.push_back(describe(parameters));
        },
        peer.uniqueName(), "org.freedesktop.DBus.Properties", "PropertiesChanged", path);
    // Makes sure the bus has handled the subscription before the first change; otherwise early
    // signals could be missed.
    testtools::roundTrip(client);

    // Plain takes 1, 2 and at last 9, so each set is a real change of value.
    const struct {
        const char* what;
        std::map<std::string, Glib::VariantBase> values;
        std::string announced;  // empty: no signal
    } cases[] = {
        {"no annotation", {{"Plain", u32(1)}}, "Plain |"},
        {"false", {{"Off", u32(1)}}, ""},
        {"const", {{"Fixed", u32(1)}}, ""},
        {"invalidates", {{"Dropped", u32(1)}}, "| Dropped"},
        {"undeclared but silent", {{"Quiet", u32(1)}}, ""},
        {"all at once", {{"Plain", u32(2)}, {"Off", u32(2)}, {"Dropped", u32(2)}, {"Quiet", u32(2)}},
         "Plain | Dropped"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Values passed together go out in one signal: the last case sets four properties and
        // expects the single entry "Plain | Dropped".
        peer.setProperties(path, interface, c.values);
        if (!c.announced.empty())
            expected.push_back(c.announced);
        // Every value is stored and served, announced or not.
        for (const auto& [name, value] : c.values) {
            auto read = testtools::getProperty(client, serviceName, path, interface, name);
            ASSERT_TRUE(read.ok) << read.errorMessage;
        }
    }
    // Signals from one sender arrive in order, so once this one is here, any signal wrongly sent
    // for a silent property is in the list as well. Four entries are expected in all: three from
    // the cases and this one.
    peer.setProperty(path, interface, "Plain", u32(9));  // the last: all before it have come
    expected.push_back("Plain |");
    ASSERT_TRUE(testtools::pumpUntil([&] { return seen.size() >= expected.size(); }));
    // The wait stops at the expected count; this takes in what is still queued, so that a surplus
    // signal makes the comparison fail.
    testtools::pumpPending();
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(peer.announces(interface, "Plain"));
    // Sending the name without the value also counts as announcing.
    EXPECT_TRUE(peer.announces(interface, "Dropped"));
    EXPECT_FALSE(peer.announces(interface, "Quiet"));
    EXPECT_FALSE(peer.announces(interface, "Fixed"));
}

TEST(PeerService, RefusesWritesAsTheDaemonsDo)
{
    testtools::PrivateBus bus;
    ValuesPeer peer(bus.address());
    peer.setProperty(path, interface, "Label", text("kept"), false);
    auto client = bus.connect();
    // Label is declared readwrite, so the refusal must come from the peer itself, not from the
    // access attribute. Set takes the value as a variant, hence the extra wrapping around the
    // string.
    auto set = testtools::callMethod(
        client, serviceName, path, "org.freedesktop.DBus.Properties", "Set",
        Glib::VariantContainerBase::create_tuple({text(interface), text("Label"),
                                                  Glib::Variant<Glib::VariantBase>::create(text("changed"))}));
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.errorName, "org.freedesktop.DBus.Error.PropertyReadOnly");
    EXPECT_EQ(set.errorMessage, "Property Label is read-only");
    // Read from the peer directly, to show that the refused write left the stored value alone.
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(peer.property(path, interface, "Label"))
                  .get(),
              "kept");
}

}  // namespace

// A peer that hangs answers nothing, property reads included, until it
// resumes; then it answers what came meanwhile. One that hangs from its
// join owns its name and never answered anything before.
TEST(PeerService, HangsAsADaemonWhoseMainLoopStandsStill)
{
    testtools::PrivateBus bus;
    auto client = bus.connect();
    const auto read = [&](int timeout_ms) {
        return testtools::getProperty(client, serviceName, path, interface, "Plain", timeout_ms);
    };
    for (const bool fromJoin : {false, true}) {
        SCOPED_TRACE(fromJoin ? "from its join" : "while on the bus");
        ValuesPeer peer(bus.address());
        peer.setProperty(path, interface, "Plain", u32(3));
        if (fromJoin) {
            // The constructor has already joined, so the peer must leave first and be set to hang
            // before it joins again; in any other order it could answer calls for a moment.
            peer.leave();
            peer.hang(true);
            peer.join();
            // With the name owned, the failing read below means a silent peer and not an absent
            // one.
            EXPECT_TRUE(bus.nameOwner(serviceName).has_value());
        } else {
            peer.hang();
        }
        // Nothing answers, so the read fails once its 200 ms are over.
        EXPECT_FALSE(read(200).ok);
        // The read blocks its caller, so it runs on another thread while this one resumes the
        // peer. The result is the same whether the call arrives before or after resume(), and 5 s
        // leaves ample time for the answer.
        auto late = std::async(std::launch::async, [&] { return read(5000); });
        peer.resume();
        const auto answered = late.get();
        EXPECT_TRUE(answered.ok) << answered.errorMessage;
        // A new call is answered as well, not just the one that was waiting.
        EXPECT_TRUE(read(1000).ok);
    }
}
