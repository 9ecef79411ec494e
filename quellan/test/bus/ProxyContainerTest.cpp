#include "QuellanOnBus.hpp"

#include "JournalCapture.hpp"
#include "dbus/PropertyChangedObserver.hpp"

#include <syslog.h>

#include <atomic>

namespace {

using quellantest::eventually;
using quellantest::QuellanOnBus;

const char* const morvendName = "com.kovanta.morvend";
const char* const connector = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1";
const char* const charging = "com.kovanta.State2.Charging";

guint32 cachedU(const Glib::RefPtr<Gio::DBus::Proxy>& proxy, const char* name)
{
    Glib::VariantBase value;
    proxy->get_cached_property(value, name);
    return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get() : 9999;
}

TEST(PropertyChangedObserver, CallsTheHandlersOfChangedPropertiesOnly)
{
    dbus::PropertyChangedObserver observer;
    std::vector<std::string> seen;
    observer.addPropertyChangedHandler("Status", [&](const Glib::VariantBase& v) { seen.push_back(v.print()); });
    observer.addPropertyChangedHandler("Status", [&](const Glib::VariantBase&) { seen.push_back("second"); });
    observer.addPropertyChangedHandler("Broken", [](const Glib::VariantBase&) { throw std::runtime_error("bad"); });
    observer.addPropertyChangedHandler("TransactionStatus",
                                       [&](const Glib::VariantBase& v) { seen.push_back("T" + v.print()); });
    testtools::JournalCapture journal;
    observer.onPropertiesChanged({{"Broken", Glib::Variant<guint32>::create(1)},
                                  {"Other", Glib::Variant<guint32>::create(2)},
                                  {"Status", Glib::Variant<guint32>::create(3)},
                                  {"TransactionStatus", Glib::Variant<guint32>::create(1)}},
                                 {"Status", "TransactionStatus"});
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "T1"}));
    EXPECT_TRUE(journal.contains(LOG_ERR, "Handler of property Broken failed: bad"));
}

TEST(ProxyContainer, AnEmptyContainerNamesTheMissingService)
{
    dbus::ProxyContainer proxies;
    try {
        proxies.getProxy("com.kovanta.tessard", "/", "x.y");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Service not contained: com.kovanta.tessard");
    }
}

class ProxyContainerOnBus : public QuellanOnBus {};

TEST_F(ProxyContainerOnBus, KnowsTheFourPeersOnly)
{
    for (const char* name : {"com.kovanta.tessard", "com.kovanta.morvend", "com.kovanta.lumend",
                             "com.kovanta.gatewarden"})
        EXPECT_EQ(proxies().getServiceProxy(name)->serviceName(), name);
    try {
        proxies().getServiceProxy("com.kovanta.quellan");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Service not contained: com.kovanta.quellan");
    }
}

TEST_F(ProxyContainerOnBus, CachesOneProxyPerObjectAndInterfaceUntilARefresh)
{
    const auto first = proxies().getProxy(morvendName, connector, charging);
    EXPECT_EQ(proxies().getProxy(morvendName, connector, charging), first);
    EXPECT_NE(proxies().getProxy(morvendName, "/com/kovanta/Morvend1", "com.kovanta.State2.Box"), first);
    EXPECT_EQ(cachedU(first, "Status"), 1u);

    server->refresh();
    const auto second = proxies().getProxy(morvendName, connector, charging);
    EXPECT_NE(second, first);
    // The earlier handle still works for whoever holds it.
    morvend.setStatus(1, 1, 3);
    EXPECT_TRUE(eventually([&] { return cachedU(first, "Status") == 3 && cachedU(second, "Status") == 3; }));
}

TEST_F(ProxyContainerOnBus, AProxyOfAPeerThatReturnsReadsAgainWithoutANewProxy)
{
    const auto proxy = proxies().getProxy(morvendName, connector, charging);
    morvend.leave();
    ASSERT_TRUE(eventually([&] { return cachedU(proxy, "Status") == 9999; }));
    morvend.join();
    EXPECT_TRUE(eventually([&] { return cachedU(proxy, "Status") == 1; }));
    EXPECT_EQ(proxies().getProxy(morvendName, connector, charging), proxy);
}

TEST_F(ProxyContainerOnBus, EmitsSignalsOfQuellanAndLogsFailures)
{
    testtools::JournalCapture journal;
    proxies().emitSignal("/com/kovanta/Hems1/ModBus", "com.kovanta.State2.Issues", "NewIssues",
                         Glib::VariantContainerBase::create_tuple(
                             {Glib::Variant<guint32>::create(1),
                              Glib::Variant<std::vector<Glib::ustring>>::create({"CB26"})}));
    proxies().emitSignal("not a path", "com.kovanta.State2.Issues", "NewIssues", {});
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failure when emitting signal: ", 0), 0u) << errors[0];
}

// Refreshes on one thread while others read proxies and the loop thread runs
// PropertiesChanged handlers: no proxy or observer is freed under a user.
// Also run under ThreadSanitizer (scripts/tsan).
TEST_F(ProxyContainerOnBus, RefreshesRacingProxyUseStayClean)
{
    std::atomic<int> refreshes{0};
    state().setRefreshDlmCallback([&] { ++refreshes; });
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    auto reader = [&] {
        while (!done) {
            try {
                const auto proxy = proxies().getProxy(morvendName, connector, charging);
                (void)cachedU(proxy, "Status");
                (void)state().isSystemReady();
                (void)proxies().getServiceProxy("com.kovanta.tessard")->serviceName();
                ++reads;
            } catch (const Glib::Error&) {
            }
        }
    };
    testtools::JournalCapture quiet;  // thousands of debug lines
    std::thread a(reader), b(reader);
    std::thread emitter([&] {
        for (guint32 status = 0; !done; status = (status + 1) % 9)
            morvend.setStatus(1, 1, status);
    });
    for (int i = 0; i < 40; ++i)
        server->refresh();
    ASSERT_TRUE(eventually([&] { return reads > 100 && refreshes > 0; }));
    done = true;
    a.join();
    b.join();
    emitter.join();
    state().setRefreshDlmCallback({});
}

}  // namespace
