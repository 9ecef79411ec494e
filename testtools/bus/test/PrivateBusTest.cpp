/*
 * Checks the private bus and the fake service with real clients: GIO connections in this process
 * and busctl, gdbus, dbus-send and setpriv as separate programs. Each test creates its PrivateBus
 * first, because the fakes, clients and daemons are all given its address or reach it through
 * DBUS_SYSTEM_BUS_ADDRESS. The fakes are given their objects and handlers before ownName(), so
 * that a client that sees the name finds them complete. Replies and signals to asynchronous
 * clients arrive only while the test pumps the main loop.
 */
#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "FakeService.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>
#include <giomm/dbuserror.h>
#include <gtest/gtest.h>

using testtools::FakeService;
using testtools::PrivateBus;
using testtools::PrivateBusOptions;

namespace {

using StringMap = std::map<Glib::ustring, Glib::VariantBase>;

// Only declares the members. Whether Add or Fail is answered, and whether Total or Label has a
// value, depends on the handlers and properties that each test sets.
const char* const counterXml = R"(<node>
  <interface name='com.kovanta.Test.Counter'>
    <method name='Add'>
      <arg type='u' name='amount' direction='in'/>
      <arg type='u' name='total' direction='out'/>
    </method>
    <method name='Fail'/>
    <property name='Total' type='u' access='read'/>
    <property name='Label' type='s' access='readwrite'/>
    <signal name='Tick'><arg type='u' name='n'/></signal>
  </interface>
</node>)";

// The body of a D-Bus message is a tuple even when it holds a single value, so every lone argument
// or result is wrapped here.
Glib::VariantContainerBase tuple(const Glib::VariantBase& value)
{
    return Glib::VariantContainerBase::create_tuple(value);
}

// Unpacks what tuple() packs. The first child must be a uint32, and the tuple must not be empty.
guint32 firstU32(const Glib::VariantContainerBase& reply)
{
    Glib::Variant<guint32> value;
    reply.get_child(value, 0);
    return value.get();
}

}  // namespace

// The variable, the shared system connection of GIO and a separate program must all lead to this
// bus.
TEST(PrivateBus, PointsTheProcessSystemBusAtItself)
{
    PrivateBus bus;
    // An assertion, so that the test ends here when the variable is wrong, instead of calling
    // whatever other bus it names.
    ASSERT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address().c_str());
    auto system = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    auto reply = system->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                   Glib::VariantContainerBase(), "org.freedesktop.DBus");
    EXPECT_EQ(reply.get_type_string(), "(s)");
    EXPECT_EQ(bus.busctl({"status", "org.freedesktop.DBus"}).status, 0);
}

TEST(PrivateBus, RestoresTheAddressVariableWhenDestroyed)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    {
        PrivateBus bus;
        // Shows that the variable did change in between; without this the check after the block
        // would also pass for a bus that never touched it.
        EXPECT_NE(std::string(std::getenv("DBUS_SYSTEM_BUS_ADDRESS")), "unix:path=/nonexistent");
    }
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PrivateBus, ComesBackOnTheSameSocketAfterARestart)
{
    PrivateBus bus;
    // A copy, because address() returns a reference to the string that restart() changes.
    const std::string first = bus.address();

    bool downWhileStopped = false;
    // Runs while no daemon listens on the socket, so busctl must fail. The flag starts as false,
    // so the test also fails if the function is not called at all.
    bus.restart([&] {
        const auto status = testtools::runCommand({"busctl", "--address=" + bus.socketAddress(), "status"});
        downWhileStopped = status.status != 0;
    });
    EXPECT_TRUE(downWhileStopped);
    EXPECT_NE(bus.address(), first) << "a new bus, a new guid";
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address().c_str());
    // The full address with the new guid and the one without a guid must both reach the restarted
    // bus.
    for (const std::string& address : {bus.address(), bus.socketAddress()}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(testtools::runCommand({"busctl", "--address=" + address, "status", "org.freedesktop.DBus"}).status,
                  0);
    }
    // libdbus checks the guid of an address against the bus's.
    const auto stale = testtools::runCommand({"dbus-send", "--bus=" + first, "--print-reply",
                                              "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetId"});
    // The socket is the same, so the old address fails on its guid alone. That is why a client
    // that outlives a restart needs socketAddress().
    EXPECT_NE(stale.status, 0) << stale.out;
}

// A bus that refuses a method of its own until it is configured again;
// the connections that were there go on.
TEST(PrivateBus, TakesANewConfigurationWhileItRuns)
{
    PrivateBus bus;
    // Opened before the first reconfigure() and used for every call, so the last check can show
    // that two changes of the configuration left it open.
    const auto client = bus.connect();
    const auto getId = [&] {
        return testtools::callMethod(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetId");
    };
    ASSERT_TRUE(getId().ok);

    // Mandatory policies are applied after the others, so this rule wins over the grant for the
    // test user. It denies GetId alone; ReloadConfig stays allowed, which the next reconfigure()
    // needs.
    bus.reconfigure(R"(<policy context="mandatory">
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="GetId"/>
  </policy>)");
    const auto refused = getId();
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.AccessDenied") << refused.errorMessage;

    // The new text takes the place of the old one and is not added to it, so the deny is gone.
    bus.reconfigure("");
    EXPECT_TRUE(getId().ok);
    EXPECT_FALSE(client->is_closed());
}

// As the system bus: a connection waits for the replies of at most 128 calls
// at a time, and a call that its caller gave up on counts until the callee
// answers. A peer that hangs (a stopped process) and was called 128 times
// leaves the caller's connection without any call, to it or to a healthy
// peer, until it answers.
TEST(PrivateBus, KeepsASlotForEveryCallUntilItsPeerAnswersAsTheSystemBusDoes)
{
    PrivateBus bus;
    testtools::DaemonOptions options;
    options.busName = "com.kovanta.stopped";
    options.argv = {NAME_HOLDER, options.busName, "0"};
    testtools::DaemonProcess peer(bus, options);
    peer.start();
    FakeService healthy(bus.address(), "com.kovanta.healthy");
    healthy.serve("/counter", counterXml);
    healthy.onMethod("/counter", "com.kovanta.Test.Counter", "Add",
                     [](const FakeService::Call&) { return tuple(Glib::Variant<guint32>::create(1)); });
    healthy.ownName();
    const auto caller = bus.connect();
    const auto add = [&] {
        return testtools::callMethod(caller, "com.kovanta.healthy", "/counter", "com.kovanta.Test.Counter", "Add",
                                     tuple(Glib::Variant<guint32>::create(1)));
    };
    // Proves that the healthy peer answers this caller, so a later refusal can only come from the
    // calls made in between.
    ASSERT_TRUE(add().ok);

    unsigned answered = 0;
    {
        // The peer is held for this block only; at its end it runs again and answers what has
        // piled up.
        testtools::Hung hung(peer);
        // Fills all 128 slots with calls to the hung peer. Their time-out is G_MAXINT, so none of
        // them ends on the caller's side during the test.
        for (int call = 0; call < 128; ++call)
            caller->call(
                "/", "org.freedesktop.DBus.Peer", "Ping", {},
                [&answered, caller](Glib::RefPtr<Gio::AsyncResult>& result) {
                    // An error counts as an answer too, because any reply frees the slot.
                    // call_finish() reports an error by throwing, so it is caught here.
                    try {
                        caller->call_finish(result);
                    } catch (const Glib::Error&) {
                    }
                    ++answered;
                },
                options.busName, G_MAXINT);
        // Call number 129 goes to the healthy peer, yet the bus itself refuses it: the limit
        // belongs to the caller's connection, not to the peer called.
        const auto refused = add();
        EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.LimitsExceeded") << refused.errorMessage;
        // Still none answered, so all 128 slots were taken when the call was refused.
        EXPECT_EQ(answered, 0U);
    }
    // The callbacks run only while the main loop is pumped. They also count into a local variable,
    // so the test waits for all of them.
    ASSERT_TRUE(testtools::pumpUntil([&] { return answered == 128; }));
    EXPECT_TRUE(add().ok);
}

// One fake is read with busctl and called with gdbus, so its introspection data, types and replies
// have to satisfy clients that share no code with it.
TEST(FakeService, ServesPropertiesAndMethodsToRealClients)
{
    PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    fake.serve("/com/kovanta/Test", counterXml);
    fake.setProperty("/com/kovanta/Test", "com.kovanta.Test.Counter", "Total", Glib::Variant<guint32>::create(5));
    // The handler keeps a sum of its own, apart from the property Total, which stays at 5.
    guint32 total = 5;
    fake.onMethod("/com/kovanta/Test", "com.kovanta.Test.Counter", "Add", [&](const FakeService::Call& call) {
        total += firstU32(call.parameters);
        return tuple(Glib::Variant<guint32>::create(total));
    });
    fake.ownName();
    ASSERT_TRUE(bus.waitForOwner("com.kovanta.test"));
    // A well-known name resolves to the unique name of the connection that owns it, here the one
    // of the fake.
    EXPECT_EQ(*bus.nameOwner("com.kovanta.test"), fake.uniqueName());

    auto get = bus.busctl({"get-property", "com.kovanta.test", "/com/kovanta/Test", "com.kovanta.Test.Counter", "Total"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "u 5\n");

    auto call = bus.gdbus({"call", "--dest", "com.kovanta.test", "--object-path", "/com/kovanta/Test", "--method",
                           "com.kovanta.Test.Counter.Add", "3"});
    EXPECT_EQ(call.status, 0) << call.err;
    // The sum starts at 5 and the call adds 3, so the reply is 8. gdbus prints the type and the
    // comma of a tuple with one element.
    EXPECT_EQ(call.out, "(uint32 8,)\n");
    // Only Add is recorded; the property read by busctl before it is not. The assertion protects
    // the index in the next line.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].method, "Add");

    // A property never set is absent; a method without handler is unknown.
    auto label = bus.busctl({"get-property", "com.kovanta.test", "/com/kovanta/Test", "com.kovanta.Test.Counter", "Label"});
    // Label is declared in the XML, but that alone gives it no value to read.
    EXPECT_NE(label.status, 0);
    auto fail = bus.gdbus({"call", "--dest", "com.kovanta.test", "--object-path", "/com/kovanta/Test", "--method",
                           "com.kovanta.Test.Counter.Fail"});
    EXPECT_NE(fail.status, 0);
    EXPECT_NE(fail.err.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << fail.err;
}

// An exception in a handler must reach the caller as a D-Bus error with its name and text, not as
// a missing reply.
TEST(FakeService, AnswersWithTheErrorItsHandlerThrows)
{
    PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    fake.serve("/com/kovanta/Test", counterXml);
    // The return type is spelled out because the body only throws, from which the compiler would
    // deduce void.
    fake.onMethod("", "com.kovanta.Test.Counter", "Fail", [](const FakeService::Call&) -> Glib::VariantContainerBase {
        // GIO translates the code INVALID_ARGS to the registered D-Bus error name that the caller
        // sees below.
        throw Gio::DBus::Error(Gio::DBus::Error::INVALID_ARGS, "Invalid argument: nothing");
    });
    fake.ownName();
    auto result = testtools::callMethod(bus.connect(), "com.kovanta.test", "/com/kovanta/Test",
                                        "com.kovanta.Test.Counter", "Fail");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(result.errorMessage, "Invalid argument: nothing");
}

// A deferred handler returns without an answer and keeps the reply object. The test holds one call
// open in this way and meanwhile makes two others, of which one is answered from a deferred
// handler at once.
TEST(FakeService, AnswersADeferredCallLaterWhileServingOtherCalls)
{
    PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    fake.serve("/com/kovanta/Test", counterXml);
    fake.setProperty("/com/kovanta/Test", "com.kovanta.Test.Counter", "Total", Glib::Variant<guint32>::create(5));
    fake.onMethodDeferred("", "com.kovanta.Test.Counter", "Add",
                          [&fake](const FakeService::Call& call, std::shared_ptr<FakeService::PendingReply> reply) {
                              const guint32 amount = firstU32(call.parameters);
                              // The timer's function takes `reply` and `amount` by value, since it
                              // runs after the handler has returned. Its copy of the shared
                              // pointer keeps the call open until then.
                              fake.runAfter(std::chrono::milliseconds(300), [reply, amount] {
                                  reply->returnValue(tuple(Glib::Variant<guint32>::create(amount + 1)));
                                  reply->returnValue(tuple(Glib::Variant<guint32>::create(0)));  // ignored
                              });
                          });
    fake.onMethodDeferred("", "com.kovanta.Test.Counter", "Fail",
                          [](const FakeService::Call&, std::shared_ptr<FakeService::PendingReply> reply) {
                              // Deferred does not have to mean later: the reply may be given
                              // before the handler returns.
                              reply->returnError("com.kovanta.Test.Error.Busy", "try later");
                          });
    fake.ownName();

    auto client = bus.connect();
    bool added = false;
    guint32 sum = 0;
    // An asynchronous call, so that the test can go on while Add is pending; a blocking one would
    // sit out the 300 ms here.
    client->call("/com/kovanta/Test", "com.kovanta.Test.Counter", "Add", tuple(Glib::Variant<guint32>::create(41)),
                 [&](const Glib::RefPtr<Gio::AsyncResult>& result) {
                     sum = firstU32(client->call_finish(result));
                     added = true;
                 },
                 "com.kovanta.test");
    // The pending Add does not keep the service from answering.
    auto get = testtools::getProperty(bus.connect(), "com.kovanta.test", "/com/kovanta/Test",
                                      "com.kovanta.Test.Counter", "Total");
    EXPECT_TRUE(get.ok);
    // Still pending, so Total was answered during the wait and not after it.
    EXPECT_FALSE(added);
    auto fail = testtools::callMethod(bus.connect(), "com.kovanta.test", "/com/kovanta/Test",
                                      "com.kovanta.Test.Counter", "Fail");
    EXPECT_EQ(fail.errorName, "com.kovanta.Test.Error.Busy");
    EXPECT_EQ(fail.errorMessage, "try later");
    ASSERT_TRUE(testtools::pumpUntil([&] { return added; }));
    // 41 + 1 from the first answer. The second answer, 0, must not have replaced it.
    EXPECT_EQ(sum, 42u);
}

// The handler lets its reply object go at once. That must not send an answer by itself, so a test
// can play a peer that stays silent.
TEST(FakeService, LeavesADroppedDeferredCallUnanswered)
{
    PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    fake.serve("/com/kovanta/Test", counterXml);
    fake.onMethodDeferred("", "com.kovanta.Test.Counter", "Fail",
                          [](const FakeService::Call&, std::shared_ptr<FakeService::PendingReply>) {});
    fake.ownName();
    // The last argument limits the wait to 300 ms; nothing else would end this call soon.
    auto result = testtools::callMethod(bus.connect(), "com.kovanta.test", "/com/kovanta/Test",
                                        "com.kovanta.Test.Counter", "Fail", {}, 300);
    // The caller's own time-out ends the call: no answer came from the bus.
    EXPECT_FALSE(result.ok);
    // An error that came as a message would carry a D-Bus error name. The time-out arises in the
    // caller and has none.
    EXPECT_EQ(result.errorName, "");
}

TEST(FakeService, EmitsPropertiesChangedAndSignalsInCallOrder)
{
    PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    // Never calls ownName(), so it is known on the bus only by its unique name. It plays a second
    // sender for the same object path.
    FakeService other(bus.address(), "");
    fake.serve("/com/kovanta/Test", counterXml);
    fake.ownName();

    std::vector<std::string> seen;
    auto system = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    // The subscription takes in both senders, so one list shows their signals in the order of
    // arrival.
    guint id = system->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring& member, const Glib::VariantContainerBase& parameters) {
            // The sender of a signal is always the unique name, even if the connection owns a
            // well-known one, hence the comparison with uniqueName().
            seen.push_back(member + " " + parameters.print() + (sender == fake.uniqueName() ? " fake" : " other"));
        },
        "", "", "", "/com/kovanta/Test");
    // The subscription sends its match rule without waiting. The round trip makes sure that the
    // bus has it before the first signal goes out, which might otherwise be missed.
    testtools::roundTrip();

    other.emitSignal("/com/kovanta/Test", "com.kovanta.Test.Counter", "Tick", tuple(Glib::Variant<guint32>::create(1)));
    fake.setProperty("/com/kovanta/Test", "com.kovanta.Test.Counter", "Total", Glib::Variant<guint32>::create(7));
    ASSERT_TRUE(testtools::pumpUntil([&] { return seen.size() == 2; }));
    // The system connection is shared and may outlive this test, while the callback refers to the
    // local `seen` and `fake`.
    system->signal_unsubscribe(id);
    EXPECT_EQ(seen[0], "Tick (1,) other");
    // The changed values are boxed in variants, so 7 prints with its type; the empty list at the
    // end holds the invalidated properties.
    EXPECT_EQ(seen[1], "PropertiesChanged ('com.kovanta.Test.Counter', {'Total': <uint32 7>}, []) fake");
}

// The test's thread changes a value while a client reads it: as from a
// real peer, whose one thread answers and announces in turn, no reply
// carries a value older than a PropertiesChanged that came before it.
// GetAll answers the readable properties that have a value; a Set is
// stored and announced, or refused with the error the test gives.
TEST(FakeService, NeverAnswersAReadWithAValueOlderThanAChangeItAnnounced)
{
    const char* const path = "/com/kovanta/Test";
    const char* const counter = "com.kovanta.Test.Counter";
    PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    fake.serve(path, counterXml);
    // Gives the first reads a value to return, before the other thread has made a change.
    fake.setProperty(path, counter, "Total", Glib::Variant<guint32>::create(0), false);
    fake.ownName();

    auto client = bus.connect();
    // Written and read without a lock: both callbacks run in this thread while it pumps, and the
    // changing thread does not touch it.
    guint32 announced = 0;
    std::vector<std::string> stale;
    // Subscribed on the same connection that sends the reads. Messages on one connection keep
    // their order, so what arrived first can be compared; with two connections the comparison
    // would mean nothing.
    guint id = client->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            Glib::Variant<StringMap> changed;
            // Child 0 of PropertiesChanged is the interface name, child 1 the map of changed
            // values.
            parameters.get_child(changed, 1);
            const StringMap values = changed.get();
            const auto total = values.find("Total");
            if (total != values.end())
                announced = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(total->second).get();
        },
        "com.kovanta.test", "org.freedesktop.DBus.Properties", "PropertiesChanged", path);
    // The bus must know the match rule before the changes begin. The round trip uses this client
    // because the rule belongs to its connection.
    testtools::roundTrip(client);

    constexpr guint32 changes = 200;
    // Changes the value from a second thread while the service answers reads. The values only
    // rise, from 1 to 200, so an older value is simply a smaller one.
    std::thread changer([&] {
        for (guint32 n = 1; n <= changes; ++n)
            fake.setProperty(path, counter, "Total", Glib::Variant<guint32>::create(n));
    });
    unsigned inFlight = 0;
    guint32 lastRead = 0;
    const auto read = [&] {
        ++inFlight;
        client->call(path, "org.freedesktop.DBus.Properties", "Get",
                     Glib::VariantContainerBase::create_tuple(
                         {Glib::Variant<Glib::ustring>::create(counter), Glib::Variant<Glib::ustring>::create("Total")}),
                     [&](const Glib::RefPtr<Gio::AsyncResult>& result) {
                         --inFlight;
                         // Get answers with a variant in a tuple: the box is unpacked first, then
                         // the number in it.
                         Glib::Variant<Glib::VariantBase> boxed;
                         client->call_finish(result).get_child(boxed, 0);
                         lastRead = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(boxed.get()).get();
                         // A reply of 41 after 42 was announced is stale. An equal value is right,
                         // and so is a larger one, whose announcement is still on its way.
                         if (lastRead < announced)
                             stale.push_back(std::to_string(lastRead) + " after " + std::to_string(announced));
                     },
                     "com.kovanta.test");
    };
    const bool done = testtools::pumpUntil(
        [&] {
            // Refills to four reads each time the condition is checked, so that reads keep
            // overlapping with the changes.
            while (inFlight < 4)
                read();
            // Both must reach 200: the last change was announced and a read has returned it.
            return announced == changes && lastRead == changes;
        },
        std::chrono::seconds(30));
    // Joined before the next assertion, because leaving the test with a joinable std::thread would
    // terminate the process. For the same reason the result of the wait is only stored in `done`.
    changer.join();
    // Up to four reads are still open, and their callbacks use local variables, so they have to
    // finish first.
    ASSERT_TRUE(testtools::pumpUntil([&] { return inFlight == 0; }));
    client->signal_unsubscribe(id);
    EXPECT_TRUE(done) << "announced " << announced << ", read " << lastRead;
    // front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(stale.empty()) << stale.size() << " stale replies, the first " << stale.front();

    auto all = testtools::callMethod(client, "com.kovanta.test", path, "org.freedesktop.DBus.Properties", "GetAll",
                                     tuple(Glib::Variant<Glib::ustring>::create(counter)));
    ASSERT_TRUE(all.ok) << all.errorMessage;
    // Label is readable too but has no value yet, so the reply leaves it out.
    EXPECT_EQ(all.reply.print(), "({'Total': <uint32 200>},)");

    // Set takes interface, property and a variant. The string is therefore boxed once more, as
    // D-Bus requires for the third argument.
    const auto set = [&] {
        return testtools::callMethod(client, "com.kovanta.test", path, "org.freedesktop.DBus.Properties", "Set",
                                     Glib::VariantContainerBase::create_tuple(
                                         {Glib::Variant<Glib::ustring>::create(counter),
                                          Glib::Variant<Glib::ustring>::create("Label"),
                                          Glib::Variant<Glib::VariantBase>::create(Glib::Variant<Glib::ustring>::create("x"))}));
    };
    const auto stored = set();
    EXPECT_TRUE(stored.ok) << stored.errorMessage;
    // Read from the fake itself, to show that the write was stored and not merely acknowledged.
    EXPECT_EQ(fake.property(path, counter, "Label").print(), "'x'");
    // The function receives the name of the property and returns the error instead of throwing it.
    // The same Set that worked before must now fail with that name and text.
    fake.refuseWrites([](const std::string& name) {
        return Gio::DBus::Error(Gio::DBus::Error::PROPERTY_READ_ONLY, name + " is kept");
    });
    const auto refused = set();
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.PropertyReadOnly");
    EXPECT_EQ(refused.errorMessage, "Label is kept");
}

TEST(FakeService, DisappearsFromTheBusWhenDestroyed)
{
    PrivateBus bus;
    {
        FakeService fake(bus.address(), "com.kovanta.test");
        fake.ownName();
        // The name must have been there, or its absence after the block would prove nothing.
        ASSERT_TRUE(bus.nameOwner("com.kovanta.test").has_value());
    }
    EXPECT_TRUE(bus.waitForNoOwner("com.kovanta.test"));
}

TEST(PrivateBus, RunsADaemonUnderTestWithTheBusAddressAndStopsIt)
{
    PrivateBus bus;
    // The trap is set before the line is printed, so once the test has seen the line, SIGTERM
    // leads to exit 3 instead of killing the shell. A shell runs a trap only after its current
    // command has ended, hence the very short sleeps.
    auto daemon = bus.startDaemon(
        {"sh", "-c", "trap 'exit 3' TERM; echo \"address=$DBUS_SYSTEM_BUS_ADDRESS\"; while :; do sleep 0.01; done"});
    ASSERT_TRUE(daemon->waitForOutput("address=" + bus.address(), std::chrono::seconds(5))) << daemon->output();
    EXPECT_EQ(daemon->stop(), 3);
}

// Shipped daemon policies are tested without the blanket grant: root may own
// the name that the policy names, an unprivileged user may not.
TEST(PrivateBus, AppliesIncludedPoliciesWithoutTheTestGrant)
{
    // setpriv can change the uid only as root, and the second half needs a test process that the
    // policy's user="root" matches.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to uid 65534";
    // An array and not a string constant, because mkdtemp() writes the final name into it.
    char dir[] = "/tmp/policy-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string policy = std::string(dir) + "/com.kovanta.test.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the bus reads it.
    std::ofstream(policy) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root"><allow own="com.kovanta.test"/></policy>
</busconfig>
)";
    PrivateBusOptions options;
    // With the grant on, the test user could own every name and the included policy would decide
    // nothing.
    options.testGrant = false;
    options.policyFiles = {policy};
    PrivateBus bus(options);

    // Asks for the name as uid 65534, in a program of its own, so the test process keeps its root
    // identity for the checks that follow.
    auto asNobody = testtools::runCommand(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "gdbus", "call", "--address", bus.address(),
         "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
         "org.freedesktop.DBus.RequestName", "com.kovanta.test", "4"});
    EXPECT_NE(asNobody.status, 0);
    // The status alone could also come from a failed connection; the error text shows that the
    // policy refused the name.
    EXPECT_NE(asNobody.err.find("AccessDenied"), std::string::npos) << asNobody.err;

    FakeService root(bus.address(), "com.kovanta.test");
    EXPECT_NO_THROW(root.ownName());
    FakeService other(bus.address(), "com.kovanta.other");
    // Root is refused as well for a name that the policy does not mention, so it was the included
    // rule that allowed the first one.
    EXPECT_THROW(other.ownName(), Glib::Error);
    // The file goes first, because rmdir() removes only an empty directory.
    std::remove(policy.c_str());
    ::rmdir(dir);
}
