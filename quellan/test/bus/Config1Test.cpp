#include "QuellanOnBus.hpp"

#include "JournalCapture.hpp"
#include "MainLoopPump.hpp"
#include "nmstate/ConfigDataBase.hpp"

#include <sqlite3.h>
#include <syslog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using quellantest::eventually;
using quellantest::QuellanOnBus;
using VariantMap = std::map<Glib::ustring, Glib::VariantBase>;

const char* const config1 = "com.kovanta.Config1";
const char* const issues = "com.kovanta.State2.Issues";

// The arguments of a D-Bus call travel as one tuple, here "(as)". An empty list still has its
// element type.
Glib::VariantContainerBase keys(const std::vector<Glib::ustring>& names)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(names));
}

// The map sorts its keys, so the order in which a test writes the entries is not the order in
// which they are sent: DlmFreeBuffer goes ahead of ModBusPort either way.
Glib::VariantContainerBase entries(const VariantMap& values)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<VariantMap>::create(values));
}

Glib::VariantBase u(guint32 value)
{
    return Glib::Variant<guint32>::create(value);
}

Glib::VariantBase au(const std::vector<guint32>& values)
{
    return Glib::Variant<std::vector<guint32>>::create(values);
}

Glib::VariantBase s(const std::string& value)
{
    return Glib::Variant<Glib::ustring>::create(value);
}

class Config1OnBus : public QuellanOnBus {
protected:
    // GetConfiguration of `names`, printed with types.
    std::string get(const std::vector<Glib::ustring>& names)
    {
        // Printing with types makes a wrong integer type visible: a port sent as int32 would print
        // without "uint32" and differ.
        const auto result = call(config1, "GetConfiguration", keys(names));
        EXPECT_TRUE(result.ok) << result.errorMessage;
        return result.ok ? result.reply.print(true).raw() : "";
    }
};

TEST_F(Config1OnBus, ReadsKnownKeysAndLeavesOutOthers)
{
    testtools::JournalCapture journal;
    // The unknown key is left out and logged; it does not make the call fail.
    EXPECT_EQ(get({"ModBusPort", "Foo"}), "({'ModBusPort': <uint32 502>},)");
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Unknown key asked: Foo"));
    EXPECT_EQ(get({"AvailableExternalMeterModules"}),
              "({'AvailableExternalMeterModules': <['Carlo Gavazzi - EM24', 'TQ - EM420', 'Eastron - SDM630', "
              "'Siemens - 7KM2200/3220']>},)");
    EXPECT_EQ(get({"ModBusSafeCurrent"}), "({'ModBusSafeCurrent': <[uint32 6, 6, 6]>},)");
    // Nothing asked gives an empty dictionary. The print names the type because there is no entry
    // to show it.
    EXPECT_EQ(get({}), "(@a{sv} {},)");
    // ModBusMode is asked twice and answered once, and the reply is in key order, not in the order
    // asked.
    EXPECT_EQ(get({"ModBusMode", "ModBusConnection", "ExternalMeterModule", "ExternalMeterIP",
                   "CurrentLimitExternalMeter", "ModBusMode"}),
              "({'CurrentLimitExternalMeter': <[uint32 16, 16, 16]>, 'ExternalMeterIP': <'1.2.3.4'>, "
              "'ExternalMeterModule': <'Eastron - SDM630'>, 'ModBusConnection': <uint32 0>, "
              "'ModBusMode': <uint32 0>},)");
}

TEST_F(Config1OnBus, StoredTextThatIsNoUtf8IsReportedNotSentAsAString)
{
    // Written behind quellan's back; a D-Bus string must be valid UTF-8.
    nmstate::ConfigDataBase(dir.path("modbus_nmstate.db")).setValue("ExternalMeterIP", std::string("1.2.3.\xff"));
    const auto result = call(config1, "GetConfiguration", keys({"ModBusPort", "ExternalMeterIP"}));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(result.errorMessage, "Stored value of ExternalMeterIP is not valid UTF-8");
    EXPECT_EQ(get({"ModBusPort"}), "({'ModBusPort': <uint32 502>},)");
}

TEST_F(Config1OnBus, AppliesEntriesInKeyOrderAndStopsAtTheFirstRefusal)
{
    struct Case {
        const char* name;
        VariantMap values;
        const char* error;  // empty: accepted
        unsigned port, freeBuffer;
    };
    // The cases share one state, so the last two columns also show what earlier rows left behind:
    // the buffer of 20 stored before the refused port stays until the last row sets 0. In the
    // first row DlmFreeBuffer sorts first and is refused, so the port 5020 is never tried. The
    // read-only key is accepted without effect, even with a value of another type.
    const Case cases[] = {
        {"port first in the call, buffer refused first", {{"ModBusPort", u(5020)}, {"DlmFreeBuffer", u(101)}},
         "Invalid argument: Invalid DlmFreeBuffer: 101 %", 502, 10},
        {"buffer stored, then port refused", {{"DlmFreeBuffer", u(20)}, {"ModBusPort", u(70000)}},
         "Invalid argument: Invalid port: 70000", 502, 20},
        {"only the read-only key", {{"AvailableExternalMeterModules", au({})}}, "", 502, 20},
        {"mode 3", {{"ModBusMode", u(3)}}, "Invalid argument: Decoding error in findKeyFromValue()", 502, 20},
        {"connection 5", {{"ModBusConnection", u(5)}}, "Invalid argument: map::at", 502, 20},
        {"a model's short name", {{"ExternalMeterModule", s("SDM630")}},
         "Invalid argument: Unknown model cannot be set: SDM630", 502, 20},
        {"both accepted", {{"ModBusPort", u(1502)}, {"DlmFreeBuffer", u(0)}}, "", 1502, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = call(config1, "SetConfiguration", entries(c.values));
        if (*c.error) {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
            EXPECT_EQ(result.errorMessage, c.error);
        } else {
            EXPECT_TRUE(result.ok) << result.errorMessage;
            EXPECT_EQ(result.reply.print(true).raw(), "()");
        }
        EXPECT_EQ(state().getPort(), c.port);
        EXPECT_EQ(state().getDlmFreeBuffer(), c.freeBuffer);
    }
}

// Fills quellan's table until the database file would have to grow for
// another row: rows of falling size, each size until SQLite refuses it.
void fillToTheLastPage(const std::string& path)
{
    sqlite3* opened = nullptr;
    // Without the create flag a wrong path fails here instead of leaving a new, empty database
    // behind.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Declared before the statement and so destroyed after it: sqlite3_close refuses to close a
    // connection that still has a statement open.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(opened, &sqlite3_close);
    // SQLite does not set this limit below the present size, so asking for 1 page means "no more
    // pages than now".
    ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* prepared = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "INSERT INTO modbus (KEY, VALUE) VALUES (?, ?)", -1, &prepared, nullptr),
              SQLITE_OK);
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(prepared, &sqlite3_finalize);
    unsigned rows = 0;
    // Large rows use up the space quickly, the smaller ones fill what is left. After the last size
    // not even a row with an empty value fits.
    for (const std::size_t size : {1024u, 256u, 64u, 16u, 4u, 1u, 0u}) {
        for (int result = SQLITE_DONE; result == SQLITE_DONE;) {
            // Counting refused rows too keeps the keys unique across the sizes, and none of the
            // settings begins with "~".
            const std::string key = "~" + std::to_string(rows++);
            const std::string value(size, 'x');
            // SQLITE_TRANSIENT makes SQLite copy the text; key and value are gone at the end of
            // each round.
            sqlite3_bind_text(insert.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert.get(), 2, value.c_str(), -1, SQLITE_TRANSIENT);
            result = sqlite3_step(insert.get());
            // A statement that was stepped must be reset before new values can be bound, also
            // after a refused insert.
            sqlite3_reset(insert.get());
            ASSERT_TRUE(result == SQLITE_DONE || result == SQLITE_FULL) << sqlite3_errmsg(db.get());
        }
    }
}

// Every SQLite connection of the process opened from now on may not make
// its file grow (what a full disk does to the database).
int capAtThePresentSize(sqlite3* db, char**, const sqlite3_api_routines*)
{
    // The limit belongs to a connection and is not stored in the file, so setting it once on the
    // filling connection would not bind quellan's own.
    return sqlite3_exec(db, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr);
}

// quellan on a database that has no room left: its file filled to the last
// page, which it may not grow beyond.
class Config1OnAFullDatabase : public Config1OnBus {
protected:
    void SetUp() override
    {
        Config1OnBus::SetUp();  // the database as a first start leaves it
        // The order matters: quellan stops and its server goes before the file is filled by
        // another connection, and the cap is registered before a new server opens the database,
        // because it reaches only connections opened afterwards.
        quellan.stop();
        server.reset();
        fillToTheLastPage(dir.path("modbus_nmstate.db"));
        // SQLite declares the parameter as a function without arguments but calls it with the
        // three of an extension's entry point, hence the cast.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&capAtThePresentSize));
        server = std::make_unique<dbus::DBusServer>(dir.path());
        quellan.start();
    }
    void TearDown() override
    {
        // The registration is valid for the whole process. It is cancelled here so that later
        // tests can let their databases grow.
        Config1OnBus::TearDown();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&capAtThePresentSize));
    }
};

// The caller's value was fine: a database that cannot store it is the
// daemon's failure, not an invalid argument.
TEST_F(Config1OnAFullDatabase, AnswersFailedForAValueItCannotStoreAndInvalidArgsForABadOne)
{
    // Longer texts than the stored ones: together more than a row.
    const auto full = call(config1, "SetConfiguration",
                           entries({{"CurrentLimitExternalMeter", au({10000, 10000, 10000})},
                                    {"ExternalMeterIP", s("111.111.111.111")},
                                    {"ExternalMeterModule", s("Siemens - 7KM2200/3220")},
                                    {"ModBusPort", u(65535)}}));
    // As text, the three settings ahead of the port grow by 9, 8 and 6 bytes: three limits from 2
    // to 5 digits, the address from 7 to 15 characters, the model name from 16 to 22. The port
    // sorts last and is therefore not reached.
    EXPECT_EQ(full.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(full.errorMessage, "Database exception: database or disk is full");
    EXPECT_EQ(state().getPort(), 502u) << "the call ended at the value that did not fit";

    // The range is checked before anything is written, so a bad value is still the caller's error
    // when the database is full.
    const auto refused = call(config1, "SetConfiguration", entries({{"DlmFreeBuffer", u(101)}}));
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(refused.errorMessage, "Invalid argument: Invalid DlmFreeBuffer: 101 %");
}

TEST_F(Config1OnBus, RefusesValuesOfAnotherTypeNamingKeyAndType)
{
    struct Case {
        const char* name;
        VariantMap values;
        const char* error;
    };
    // The letters are D-Bus type codes: u for uint32, i for int32, s for a string, au for a list
    // of uint32. A list of the right type must also have one value for each of the three phases.
    const Case cases[] = {
        {"mode as int32", {{"ModBusMode", Glib::Variant<gint32>::create(0)}},
         "Invalid argument: ModBusMode must be of type u, not i"},
        {"port as string", {{"ModBusPort", s("5020")}}, "Invalid argument: ModBusPort must be of type u, not s"},
        {"model as number", {{"ExternalMeterModule", u(1)}},
         "Invalid argument: ExternalMeterModule must be of type s, not u"},
        {"safe current as u", {{"ModBusSafeCurrent", u(6)}},
         "Invalid argument: ModBusSafeCurrent must be of type au, not u"},
        {"two safe currents", {{"ModBusSafeCurrent", au({6, 6})}},
         "Invalid argument: ModBusSafeCurrent must hold 3 elements (L1, L2, L3), not 2"},
        {"four limits", {{"CurrentLimitExternalMeter", au({1, 2, 3, 4})}},
         "Invalid argument: CurrentLimitExternalMeter must hold 3 elements (L1, L2, L3), not 4"},
        {"empty limits", {{"CurrentLimitExternalMeter", au({})}},
         "Invalid argument: CurrentLimitExternalMeter must hold 3 elements (L1, L2, L3), not 0"},
    };
    // The first case sends 0 as int32. Starting from mode 1 makes it visible if that value, or a
    // default put in its place, were taken as mode 0.
    state().setModeType(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = call(config1, "SetConfiguration", entries(c.values));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(result.errorMessage, c.error);
    }
    // Nothing changed: above all no mode 0 and no removal of the profiles.
    EXPECT_EQ(state().getModeType(), 1u);
    EXPECT_EQ(state().getPort(), 502u);
    EXPECT_EQ(state().getSafeCurrentA(), (std::array<unsigned, 3>{6, 6, 6}));
    EXPECT_EQ(state().getCurrentLimitExternalMeterA(), (std::array<unsigned, 3>{16, 16, 16}));
    EXPECT_TRUE(lumend.profileCalls().empty());
}

TEST_F(Config1OnBus, ModeZeroRemovesTheProfilesOnEveryWrite)
{
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(call(config1, "SetConfiguration", entries({{"ModBusMode", u(0)}})).ok);
    // Waits for both calls before the list is read. The second write changes nothing in the stored
    // mode and must still reach lumend.
    ASSERT_TRUE(lumend.waitForProfileCalls(2));
    for (const auto& c : lumend.profileCalls())
        EXPECT_EQ(c.parameters.print(true).raw(), "([{'chargingProfilePurpose': <uint32 0>}],)");
    ASSERT_TRUE(call(config1, "SetConfiguration", entries({{"ModBusMode", u(1)}})).ok);
    // Still 2: mode 1 has not added a call.
    EXPECT_EQ(lumend.profileCalls().size(), 2u);
}

TEST_F(Config1OnBus, ASettingThatNeedsARestartRefreshesOncePerChange)
{
    std::atomic<int> refreshes{0};
    state().setRefreshTcpCallback([&] { ++refreshes; });
    ASSERT_TRUE(call(config1, "SetConfiguration",
                     entries({{"ModBusPort", u(502)}, {"ExternalMeterIP", s("127.0.0.1")},
                              {"ExternalMeterPort", u(1502)}, {"ModBusConnection", u(2)}, {"ModBusMode", u(2)},
                              {"DlmFreeBuffer", u(15)}}))
                    .ok);
    // Of six entries four count: address, meter port, connection and mode. Port 502 is the stored
    // value already, and the free buffer needs no restart.
    EXPECT_EQ(refreshes, 4);
    // The callback refers to the local counter, so it is taken out before the counter goes.
    state().setRefreshTcpCallback({});
    EXPECT_EQ(state().getNetworkInterface(), "");
    EXPECT_EQ(state().getMode(), nmstate::ModbusMode::Dlm);
}

TEST_F(Config1OnBus, SafeCurrentsAreCheckedAgainstTessard)
{
    changeStaticLimitUnannounced(16000);
    // The new limit has to be visible first, otherwise the next call could be checked against the
    // old one. 16000 here is the 16 A of the error text, so 17 is one too many.
    ASSERT_TRUE(staticLimitReadAs(16000));
    auto result = call(config1, "SetConfiguration", entries({{"ModBusSafeCurrent", au({17, 6, 6})}}));
    EXPECT_EQ(result.errorMessage, "Invalid argument: Too large input that exceeds the dynamic limit 16A");
    result = call(config1, "SetConfiguration", entries({{"ModBusSafeCurrent", au({10, 0, 8})}}));
    EXPECT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(get({"ModBusSafeCurrent"}), "({'ModBusSafeCurrent': <[uint32 10, 0, 8]>},)");
    tessard.leave();
    ASSERT_TRUE(staticLimitReadAs(std::nullopt));
    // 6 A would fit below the former 16 A. The refusal therefore comes from the missing limit, and
    // no remembered value is used in its place.
    result = call(config1, "SetConfiguration", entries({{"ModBusSafeCurrent", au({6, 6, 6})}}));
    EXPECT_EQ(result.errorMessage.rfind("Invalid argument: SafeCurrent range could not be checked: ", 0), 0u)
        << result.errorMessage;
}

TEST_F(Config1OnBus, AnswersUnservedNamesWithQuellansErrors)
{
    struct Case {
        const char* name;
        std::string path, interface, method;
        Glib::VariantContainerBase parameters;
        const char* errorName;
        const char* errorMessage;
    };
    // The path is judged before the interface: com.kovanta.Foo gives UnknownObject on an unserved
    // path and UnknownInterface on the served one. The messages are compared literally, with no
    // spaces around the name.
    const Case cases[] = {
        {"unknown method", "/com/kovanta/Hems1/ModBus", config1, "Foo", {}, "org.freedesktop.DBus.Error.UnknownMethod",
         "MethodFoounknown"},
        {"Config1 on another path", "/com/kovanta/Hems1", config1, "GetConfiguration", keys({}),
         "org.freedesktop.DBus.Error.UnknownObject", "Object/com/kovanta/Hems1unknown"},
        {"GetListing on another path", "/com/kovanta/Hems1/ModBus/X", issues, "GetListing", {},
         "org.freedesktop.DBus.Error.UnknownObject", "Object/com/kovanta/Hems1/ModBus/Xunknown"},
        {"an unserved interface on another path", "/com/kovanta/Nowhere", "com.kovanta.Foo", "Bar", {},
         "org.freedesktop.DBus.Error.UnknownObject", "Object/com/kovanta/Nowhereunknown"},
        {"a property on another path", "/com/kovanta/Hems1", "org.freedesktop.DBus.Properties", "Get",
         Glib::VariantContainerBase::create_tuple({s(issues), s("Foo")}), "org.freedesktop.DBus.Error.UnknownObject",
         "Object/com/kovanta/Hems1unknown"},
        {"unserved interface", "/com/kovanta/Hems1/ModBus", "com.kovanta.Foo", "Bar", {},
         "org.freedesktop.DBus.Error.UnknownInterface", "Interfacecom.kovanta.Foounknown"},
        {"property of Issues", "/com/kovanta/Hems1/ModBus", "org.freedesktop.DBus.Properties", "Get",
         Glib::VariantContainerBase::create_tuple({s(issues), s("Foo")}), "org.freedesktop.DBus.Error.UnknownProperty",
         "PropertyFoounknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = call(c.interface, c.method, c.parameters, c.path);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, c.errorName);
        EXPECT_EQ(result.errorMessage, c.errorMessage);
    }
    // Introspection and the standard interfaces stay GDBus's, on the parents
    // of the served object too.
    const auto introspection = call("org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_TRUE(introspection.ok);
    EXPECT_NE(introspection.reply.print().raw().find("GetConfiguration"), std::string::npos);
    const auto parent = call("org.freedesktop.DBus.Introspectable", "Introspect", {}, "/com/kovanta/Hems1");
    ASSERT_TRUE(parent.ok) << parent.errorMessage;
    EXPECT_NE(parent.reply.print().raw().find("ModBus"), std::string::npos) << parent.reply.print().raw();
    // Ping is answered for the connection as a whole, so it works on a path where no object
    // exists.
    EXPECT_TRUE(call("org.freedesktop.DBus.Peer", "Ping", {}, "/com/kovanta/Nowhere").ok);
}

TEST_F(Config1OnBus, ListsActiveIssuesAndSignalsTheirChanges)
{
    EXPECT_EQ(call(issues, "GetListing").reply.print(true).raw(), "(@a(us) [],)");

    // A client of its own, subscribed on a context this thread pumps.
    auto context = Glib::MainContext::create();
    // GDBus delivers signals on the context that is the thread's default at the moment of
    // subscribing. It is therefore pushed before signal_subscribe and can be popped right after.
    context->push_thread_default();
    std::mutex mutex;
    std::vector<std::string> received;
    const auto subscription = quellan.client()->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring& signal, const Glib::VariantContainerBase& parameters) {
            Glib::VariantContainerBase copy = parameters;
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(signal + " " + copy.get_child(1).print().raw());
        },
        "com.kovanta.quellan", issues, "", "/com/kovanta/Hems1/ModBus");
    context->pop_thread_default();
    // The bus must know the subscription before the first issue is raised, or that signal would be
    // lost; a completed round trip on the same connection ensures it.
    testtools::roundTrip(quellan.client());

    state().addIssues({nmstate::Issue::CB26, nmstate::Issue::CB27});
    // CB26 is active already. If this call were signalled too, it would stand at position 1, where
    // the cleared signal is expected.
    state().addIssues({nmstate::Issue::CB26});
    ASSERT_TRUE(testtools::pumpUntil([&] { return received.size() == 1; }, std::chrono::seconds(5), context));
    const auto listing = call(issues, "GetListing").reply.print().raw();
    // The times are real ones and not compared. The text after 'CB26' shows that another entry
    // follows, and the bracket after 'CB27' that it is the last.
    EXPECT_NE(listing.find("'CB26'), ("), std::string::npos) << listing;
    EXPECT_NE(listing.find("'CB27')]"), std::string::npos) << listing;

    // CB28 was never raised, so only the clearing below may produce the second signal.
    state().removeIssues({nmstate::Issue::CB28});
    state().clearIssues();
    ASSERT_TRUE(testtools::pumpUntil([&] { return received.size() == 2; }, std::chrono::seconds(5), context));
    EXPECT_EQ(received[0], "NewIssues ['CB26', 'CB27']");
    EXPECT_EQ(received[1], "ClearedIssues ['CB26', 'CB27']");
    quellan.client()->signal_unsubscribe(subscription);
    testtools::pumpPending(context);  // frees the subscription's slot
}

TEST_F(Config1OnBus, ASlowLumendHoldsNoOtherCaller)
{
    // Mode 0 waits for lumend's removal; GetListing is answered meanwhile.
    state().setPeerCallTimeout(20000);
    lumend.neverAnswer("RemoveChargingProfiles");
    std::atomic<bool> setDone{false};
    // The call blocks until its reply, so it needs a thread of its own while this one asks for the
    // listing.
    std::thread setter([&] {
        const auto result = call(config1, "SetConfiguration", entries({{"ModBusMode", u(0)}}));
        EXPECT_TRUE(result.ok) << result.errorMessage;
        setDone = true;
    });
    // Only when lumend has the request is it certain that quellan is waiting for it; asked
    // earlier, GetListing would prove nothing.
    ASSERT_TRUE(lumend.waitForCalls("RemoveChargingProfiles", 1));
    EXPECT_TRUE(call(issues, "GetListing").ok);
    EXPECT_FALSE(setDone);  // still waiting for lumend
    // The holding ends before the held call is answered, so that no call arriving in between is
    // left waiting and the join below returns.
    lumend.answerNormally("RemoveChargingProfiles");
    lumend.answerHeldCalls();
    setter.join();
}

}  // namespace
