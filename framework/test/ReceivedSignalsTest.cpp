/*
 * Checks how signal objects unpack their arguments and pass them to handlers, with no bus
 * involved. The fixture feeds hand-built tuples straight into parse(), and recording handlers turn
 * each call into one line of a shared vector that the tests compare. Arguments of the wrong number
 * or type must leave that vector empty and show up in the recorded log instead. The last two tests
 * go the other way and check the tuples that the same classes build for sending.
 */
#include "LogRecorder.hpp"
#include "framework/dbus/ReceivedSignals.hpp"

#include <giomm/init.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace framework::dbus;
using framework::issues::Issue;

namespace {

// Writes every call it gets as one line.
class RecordingHandler : public SignalHandler {
public:
    // Several handlers may share one vector, so the order of its lines is also the order in which
    // the handlers were called. The vector must outlive them.
    explicit RecordingHandler(std::vector<std::string>& calls) : calls_(calls) {}
    void onPropertiesChanged(const Glib::ustring& path, const Glib::ustring& interface,
                             const Dictionary& properties) override
    {
        calls_.push_back("properties " + path + " " + interface + " " + Glib::Variant<Dictionary>::create(properties).print());
    }
    void onUpdateChargerLockedByError(const Glib::ustring& path, const Glib::ustring&,
                                      const std::vector<std::uint32_t>& errors) override
    {
        // The line starts with the path even when there are no codes, so an empty list can be told
        // apart from a handler that was not called.
        std::string text = "locked " + path;
        for (auto e : errors)
            text += " " + std::to_string(e);
        calls_.push_back(text);
    }
    void onClearedIssues(const Glib::ustring& path, const Glib::ustring& interface,
                         const std::vector<Issue>& issues) override
    {
        calls_.push_back("cleared " + path + " " + interface + issuesText(issues));
    }
    void onNewIssues(const Glib::ustring& path, const Glib::ustring& interface, const std::vector<Issue>& issues) override
    {
        calls_.push_back("new " + path + " " + interface + issuesText(issues));
    }

private:
    static std::string issuesText(const std::vector<Issue>& issues)
    {
        // Each issue adds a space, its time stamp, a colon and its id, so PB02 at 100 gives "
        // 100:PB02". An empty list adds nothing, and the line then ends with the interface.
        std::string text;
        for (const auto& issue : issues)
            text += " " + std::to_string(issue.timestamp) + ":" + issue.id;
        return text;
    }
    std::vector<std::string>& calls_;
};

// Stands in for a handler that fails while it runs. The text of its exception is what the log line
// is later checked for.
class ThrowingHandler : public SignalHandler {
public:
    void onNewIssues(const Glib::ustring&, const Glib::ustring&, const std::vector<Issue>&) override
    {
        throw std::out_of_range("map::at");
    }
};

class ReceivedSignals : public ::testing::Test {
protected:
    void SetUp() override { Gio::init(); }

    SignalHandlers handlers(int count = 1)
    {
        SignalHandlers list;
        for (int i = 0; i < count; ++i)
            list.push_back(std::make_unique<RecordingHandler>(calls));
        return list;
    }

    void feed(Signal& signal, const std::string& interface, const Glib::VariantContainerBase& parameters)
    {
        // The connection is left empty, and the name comes from the signal itself, so a test
        // varies only the interface and the arguments. The path has to stay equal to connector,
        // which the expected lines are built from.
        signal.parse({}, ":1.5", "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1", interface,
                     signal.getName(), parameters);
    }

    std::vector<std::string> calls;
    LogRecorder log;
};

Glib::VariantContainerBase tuple(std::vector<Glib::VariantBase> children)
{
    return Glib::VariantContainerBase::create_tuple(children);
}

Glib::VariantBase ids(std::vector<Glib::ustring> list)
{
    // The variant has type "as" even for an empty list, so the type check in parse() sees the same
    // signature with or without ids.
    return Glib::Variant<std::vector<Glib::ustring>>::create(list);
}

Glib::VariantBase dict(const Dictionary& d)
{
    return Glib::Variant<Dictionary>::create(d);
}

const char* const connector = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1";

}  // namespace

TEST_F(ReceivedSignals, OffersIssuesInTheirOrderWithTheSignalsTimeStamp)
{
    NewIssues added(handlers(2));
    ClearedIssues cleared(handlers());
    // With two handlers each signal gives two equal lines, so this one accounts for the first two
    // entries in calls. The empty batch that follows is offered as well, and shows that no issues
    // are left over from the call before.
    feed(added, "com.kovanta.State2.Issues", tuple({Glib::Variant<guint32>::create(100), ids({"PB02", "PB07"})}));
    feed(added, "com.kovanta.State2.Issues", tuple({Glib::Variant<guint32>::create(101), ids({})}));
    feed(cleared, "com.kovanta.State2.Issues", tuple({Glib::Variant<guint32>::create(102), ids({"PB02"})}));
    const std::string prefix = std::string(connector) + " com.kovanta.State2.Issues";
    EXPECT_EQ(calls, (std::vector<std::string>{"new " + prefix + " 100:PB02 100:PB07", "new " + prefix + " 100:PB02 100:PB07",
                                               "new " + prefix, "new " + prefix, "cleared " + prefix + " 102:PB02"}));
    // Two signals reached four handler calls, but the receipt is logged once per signal.
    EXPECT_EQ(log.countContaining("Signal 'NewIssues' received from S: :1.5 OBJ: "), 2u);
}

TEST_F(ReceivedSignals, NamesTheInterfaceWhosePropertiesChanged)
{
    PropertiesChanged changed(handlers());
    // The signal arrives on the standard Properties interface, while its first argument names the
    // interface whose properties changed. The handler must get the latter, as the expected line
    // shows.
    feed(changed, "org.freedesktop.DBus.Properties",
         tuple({Glib::Variant<Glib::ustring>::create("com.kovanta.PowerBoardManager2.Connector"),
                dict({{"PilotState", Glib::Variant<gint32>::create(2)}}), ids({})}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::string("properties ") + connector +
                            " com.kovanta.PowerBoardManager2.Connector {'PilotState': <2>}");
    EXPECT_EQ(changed.getChangedProperties().size(), 1u);
}

TEST_F(ReceivedSignals, OffersCodes)
{
    UpdateChargerLockedByError locked(handlers());
    feed(locked, "com.kovanta.tessard.EvseStateObserver",
         tuple({Glib::Variant<std::vector<guint32>>::create({})}));
    feed(locked, "com.kovanta.tessard.EvseStateObserver",
         tuple({Glib::Variant<std::vector<guint32>>::create({7, 9})}));
    EXPECT_EQ(calls, (std::vector<std::string>{std::string("locked ") + connector,
                                               std::string("locked ") + connector + " 7 9"}));
}

// Malformed signals from a peer reach no handler and end nothing.
TEST_F(ReceivedSignals, DropsSignalsWithWrongArgumentsWithALogLine)
{
    PropertiesChanged changed(handlers());
    NewIssues added(handlers());
    UpdateChargerLockedByError locked(handlers());
    const auto s = Glib::Variant<Glib::ustring>::create("com.kovanta.X");
    const auto u = Glib::Variant<guint32>::create(1);
    // The cases fall into two groups. A wrong number of arguments, or no tuple at all, gives an
    // "Invalid signal" line. The right number with a wrong type gives a "Failed to extract" line
    // that quotes both signatures, such as (ai) instead of (au). The pointers refer to the signals
    // above and own nothing.
    struct Case {
        Signal* signal;
        Glib::VariantContainerBase parameters;
        std::string log;
    } cases[] = {
        {&changed, tuple({s, dict({})}), "Invalid signal PropertiesChanged from :1.5"},
        {&changed, Glib::VariantContainerBase(), "Invalid signal PropertiesChanged from :1.5"},
        {&changed, tuple({u, dict({}), ids({})}),
         "Failed to extract changed properties: arguments (ua{sv}as) instead of (sa{sv}as)"},
        {&changed, tuple({s, ids({}), ids({})}),
         "Failed to extract changed properties: arguments (sasas) instead of (sa{sv}as)"},
        {&added, tuple({u}), std::string("Invalid signal 'NewIssues' from :1.5 OBJ: ") + connector},
        {&added, tuple({s, ids({"PB02"})}), "Failed to extract entries from 'NewIssues': arguments (sas) instead of (uas)"},
        {&locked, tuple({}), "Invalid signal UpdateChargerLockedByError from :1.5"},
        {&locked, tuple({Glib::Variant<std::vector<gint32>>::create({7})}),
         "Failed to extract errors: arguments (ai) instead of (au)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // A fresh recorder for each case keeps the counts apart: the first two cases expect the
        // same text, and a shared one would count 2 for the second.
        LogRecorder caseLog;
        feed(*c.signal, "com.kovanta.X", c.parameters);
        EXPECT_EQ(caseLog.count(c.log, 3), 1u);
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReceivedSignals, OffersTheSignalToTheNextHandlerWhenOneThrows)
{
    SignalHandlers list;
    // The failing handler must come first, since the recording one is then reached only if the
    // exception is caught between the two calls.
    list.push_back(std::make_unique<ThrowingHandler>());
    list.push_back(std::make_unique<RecordingHandler>(calls));
    NewIssues added(std::move(list));
    feed(added, "com.kovanta.State2.Issues", tuple({Glib::Variant<guint32>::create(5), ids({"CB01"})}));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(log.count("Handler of signal NewIssues failed: map::at", 3), 1u);
}

TEST(BaseIssues, KeepsOneTimeStampPerBatch)
{
    LogRecorder log;
    NewIssues batch;
    framework::issues::IssueSignalRecord record;
    record.type = 2;
    record.id = "PB02";
    record.shortInfo = "Overcurrent";
    record.extension = {{"ocppErrorCode", Glib::Variant<guint32>::create(9)}};
    EXPECT_TRUE(batch.addTxIssue(100, record));
    EXPECT_TRUE(batch.addTxIssue(100, record));
    // The first record fixed the batch at 100, so one stamped 101 is refused and leaves the batch
    // as it was. Equal records are not merged, which is why two remain.
    EXPECT_FALSE(batch.addTxIssue(101, record));
    EXPECT_EQ(batch.getRecords().size(), 2u);
    EXPECT_EQ(batch.getTimestamp(), 100u);
    EXPECT_EQ(log.count("addTxIssue 1:100", 6), 1u);
    // GLib's annotated print marks the number type only in the first array element, so the second
    // record shows a plain 2. The 9 sits inside a variant and is marked both times.
    EXPECT_EQ(batch.parameters().print(true).raw(),
              "(uint32 100, [(uint32 2, 'PB02', 'Overcurrent', {'ocppErrorCode': <uint32 9>}), "
              "(2, 'PB02', 'Overcurrent', {'ocppErrorCode': <uint32 9>})])");
    // Clearing also resets the time stamp to 0, so the 101 refused above is now accepted.
    batch.clear();
    EXPECT_EQ(batch.getTimestamp(), 0u);
    EXPECT_TRUE(batch.addTxIssue(101, record));
    EXPECT_EQ(batch.getRecords().size(), 1u);
}

TEST(PropertiesChangedEmission, CarriesTheInterfaceTheMapAndNoInvalidatedNames)
{
    Gio::init();
    PropertiesChanged changed;
    // The getter gives access to the map itself, so an entry added here is part of what
    // parameters() packs.
    changed.getChangedProperties()["Status"] = Glib::Variant<guint32>::create(3);
    // This is the same signature that parse() demands of a received signal. The list of
    // invalidated names is sent empty but cannot be left out, as a tuple of two would be rejected.
    EXPECT_EQ(changed.parameters("com.kovanta.State2.Charging").get_type_string(), "(sa{sv}as)");
    EXPECT_EQ(changed.parameters("com.kovanta.State2.Charging").print(true).raw(),
              "('com.kovanta.State2.Charging', {'Status': <uint32 3>}, @as [])");
}
