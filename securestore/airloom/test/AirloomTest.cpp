// airloom's whole run in-process: wifi.conf in a temporary directory, the
// pass phrase in a SoftHSM token, a fake wpa_supplicant on a private bus and
// the journal captured.

#include "FakeWpaSupplicant.hpp"
#include "SoftHsmToken.hpp"
#include "TempDirectory.hpp"
#include "WifiLoader.hpp"

#include "ChildProcess.hpp"
#include "Crypto/SecureStore.hpp"
#include "JournalCapture.hpp"
#include "PrivateBus.hpp"

#include <giomm/init.h>
#include <gtest/gtest.h>
#include <syslog.h>

using airloom_test::FakeWpaSupplicant;
using securestore_test::SoftHsmToken;
using Dictionary = std::map<std::string, std::string>;

namespace {

// Looked for in the captured journal lines, so it must not occur in an expected message.
constexpr const char* tokenPassphrase = "Token-Secret-7731";

// Holds what a run needs: bus, token, configuration directory, settings and captured journal.
// Tests write wifi.conf, start a FakeWpaSupplicant where one should answer, and call run() in this
// process. The destructor body still sees the captured messages, since members are destroyed after
// it.
class Airloom : public ::testing::Test {
protected:
    Airloom()
    {
        Gio::init();
        setPassphrase(tokenPassphrase);
        settings.configDirectory = config.path();
        settings.modulePath = SoftHsmToken::modulePath();
        settings.tokenLabel = "zelk3";
        settings.pinFile = token.pinFile();
        settings.connectTimeout = std::chrono::seconds(10);
    }

    ~Airloom() override
    {
        // Whatever happened, the pass phrase reached no journal line.
        for (const auto& message : journal.messages())
            EXPECT_EQ(message.find(tokenPassphrase), std::string::npos) << message;
    }

    // The token's "wifi"/"psk"; the test's store is closed again at once
    // (one module instance per process).
    void setPassphrase(const std::string& value) const
    {
        // false opens the store for writing, where loadWifiPassphrase() passes true for read-only.
        Crypto::SecureStore store(false, "zelk3", SoftHsmToken::modulePath(), token.pinFile());
        // The create branch also serves a test that calls removePassphrase() and then sets a new
        // value.
        if (store.objectExists("wifi", "psk"))
            store.replaceObject("wifi", "psk", value);
        else
            store.createObject("wifi", "psk", value, true, false, true, true);
    }

    void removePassphrase() const
    {
        Crypto::SecureStore store(false, "zelk3", SoftHsmToken::modulePath(), token.pinFile());
        store.destroyObject(store.getObjectHandle("wifi", "psk"));
    }

    void writeConfig(const std::string& json) const { config.write("wifi.conf", json); }

    int run() const { return airloom::run(settings); }

    std::vector<std::string> errors() const { return journal.messages(LOG_ERR); }

    testtools::PrivateBus bus;
    SoftHsmToken token;
    testtools::TempDirectory config{"airloom"};
    airloom::Settings settings;
    testtools::JournalCapture journal;
};

std::string successLine(const std::string& ssid)
{
    return "Successfully connected to Wi-Fi network '" + ssid + "'.\n";
}

}  // namespace

// Covers each sectype with and without a pass phrase. WPA2 and WPA3 send psk even when it is
// empty, while None, OWE and Auto send psk and proto only with a pass phrase.
TEST_F(Airloom, SendsTheNetworkOfEverySecurityTypeWithTheTokensPassPhrase)
{
    const struct {
        const char* sectype;
        const char* passphrase;
        Dictionary expected;
    } cases[] = {
        {"None", "", {{"ssid", "home"}, {"key_mgmt", "NONE"}}},
        {"None", tokenPassphrase, {{"ssid", "home"}, {"key_mgmt", "NONE"}, {"psk", tokenPassphrase}, {"proto", "RSN"}}},
        {"WPA2", "", {{"ssid", "home"}, {"key_mgmt", "WPA-PSK"}, {"psk", ""}, {"proto", "RSN"}}},
        {"WPA2", tokenPassphrase,
         {{"ssid", "home"}, {"key_mgmt", "WPA-PSK"}, {"psk", tokenPassphrase}, {"proto", "RSN"}}},
        {"WPA3", "", {{"ssid", "home"}, {"key_mgmt", "SAE"}, {"psk", ""}, {"proto", "RSN"}}},
        {"WPA3", tokenPassphrase, {{"ssid", "home"}, {"key_mgmt", "SAE"}, {"psk", tokenPassphrase}, {"proto", "RSN"}}},
        {"OWE", "", {{"ssid", "home"}, {"key_mgmt", "OWE"}}},
        {"OWE", tokenPassphrase, {{"ssid", "home"}, {"key_mgmt", "OWE"}, {"psk", tokenPassphrase}, {"proto", "RSN"}}},
        {"Auto", "", {{"ssid", "home"}, {"key_mgmt", "NONE WPA-PSK SAE OWE"}}},
        {"Auto", tokenPassphrase,
         {{"ssid", "home"}, {"key_mgmt", "NONE WPA-PSK SAE OWE"}, {"psk", tokenPassphrase}, {"proto", "RSN"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sectype) + " with pass phrase \"" + c.passphrase + "\"");
        // An empty value is stored as an object too, so the loader finds it and returns an empty
        // pass phrase instead of failing.
        setPassphrase(c.passphrase);
        // The file's pass phrase is never sent.
        writeConfig(std::string(R"({"ssid": "home", "sectype": ")") + c.sectype + R"(", "passphrase": "from-file"})");
        // A new fake for each case starts with no recorded calls, so the exact comparisons below
        // see one run only.
        FakeWpaSupplicant supplicant(bus.address());
        journal.clear();
        EXPECT_EQ(run(), 0);
        // Whole dictionaries are compared, so an extra key fails the case as a missing one does; a
        // map ignores the order in which entries were sent.
        EXPECT_EQ(supplicant.addedNetworks(), std::vector<Dictionary>{c.expected});
        // No Disconnect, because State was not "completed" before, and no RemoveNetwork, because
        // the added network is the only one.
        EXPECT_EQ(supplicant.methodCalls(), (std::vector<std::string>{"AddNetwork", "SelectNetwork"}));
        EXPECT_TRUE(journal.contains(LOG_INFO, successLine("home")));
    }
}

// The number 1234 arrives as the text "1234" and "enabled": 1 counts as true. The array in "x"
// does no harm, since members are converted only when asked for.
TEST_F(Airloom, SendsTheBssidAndTextsOfOtherJsonTypes)
{
    writeConfig(R"({"enabled": 1, "ssid": 1234, "sectype": "WPA2", "bssid": "00:11:22:33:44:55", "x": [1]})");
    FakeWpaSupplicant supplicant(bus.address());
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(supplicant.addedNetworks(),
              (std::vector<Dictionary>{{{"ssid", "1234"},
                                        {"key_mgmt", "WPA-PSK"},
                                        {"psk", tokenPassphrase},
                                        {"proto", "RSN"},
                                        {"bssid", "00:11:22:33:44:55"}}}));
}

// One wifi.conf is reached by three routes; only the unset directory takes the fallback and logs
// the warning.
TEST_F(Airloom, ReadsWifiConfFromTheDirectoryWithOrWithoutTrailingSlashOrTheFallback)
{
    writeConfig(R"({"ssid": "from-dir", "sectype": "None"})");
    const struct {
        std::optional<std::string> directory;
        bool fallbackLine;
    } cases[] = {
        {config.path(), false},
        {config.path() + "/", false},
        {std::nullopt, true},
    };
    settings.fallbackDirectory = config.path() + "/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory.value_or("<unset>"));
        settings.configDirectory = c.directory;
        FakeWpaSupplicant supplicant(bus.address());
        journal.clear();
        EXPECT_EQ(run(), 0);
        ASSERT_EQ(supplicant.addedNetworks().size(), 1U);
        EXPECT_EQ(supplicant.addedNetworks()[0].at("ssid"), "from-dir");
        EXPECT_EQ(journal.contains(LOG_WARNING, "No configuration directory defined, using fallback."),
                  c.fallbackLine);
    }
}

// An SSID of 33 bytes is refused and one of 32 accepted; a BSSID of 16, 18 or 12 characters is
// refused. The sectype "wpa2" fails because the comparison is case-sensitive.
TEST_F(Airloom, RefusesBadNetworkSettingsWithoutCallingWpaSupplicant)
{
    const struct {
        const char* json;
        const char* line;
    } cases[] = {
        {R"({"ssid": "home", "sectype": "wpa2"})",
         "Invalid Wi-Fi configuration: WIFI_CONNECT_FAILED: Invalid sectype."},
        {R"({"sectype": "WPA2"})", nullptr},  // empty SSID passes
        {R"({"ssid": "123456789012345678901234567890123", "sectype": "WPA2"})",
         "Invalid Wi-Fi configuration: WIFI_CONNECT_FAILED: Invalid SSID."},
        {R"({"ssid": "12345678901234567890123456789012", "sectype": "WPA2"})", nullptr},
        {R"({"ssid": "a", "sectype": "None", "bssid": "00:11:22:33:44:5"})",
         "Invalid Wi-Fi configuration: WIFI_CONNECT_FAILED: Invalid BSSID."},
        {R"({"ssid": "a", "sectype": "None", "bssid": "00:11:22:33:44:55:"})",
         "Invalid Wi-Fi configuration: WIFI_CONNECT_FAILED: Invalid BSSID."},
        {R"({"ssid": "a", "sectype": "OWE", "bssid": "001122334455"})",
         "Invalid Wi-Fi configuration: WIFI_CONNECT_FAILED: Invalid BSSID."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        writeConfig(c.json);
        FakeWpaSupplicant supplicant(bus.address());
        journal.clear();
        if (c.line == nullptr) {
            EXPECT_EQ(run(), 0);
            continue;
        }
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(errors(), std::vector<std::string>{c.line});
        // checkError() runs before connect() creates the proxy, so the fake hears nothing.
        EXPECT_TRUE(supplicant.methodCalls().empty());
    }
}

// These fail in the conversions of run(), before enableWiFi() or disableWiFi() starts; "enabled"
// is converted first, then ssid, bssid and sectype.
TEST_F(Airloom, TreatsUnconvertibleValuesAsConfigurationErrors)
{
    const struct {
        const char* json;
        const char* line;
    } cases[] = {
        {R"({"enabled": "yes"})", "Invalid Wi-Fi configuration: \"enabled\" is not a boolean"},
        {R"({"enabled": [true]})", "Invalid Wi-Fi configuration: \"enabled\" is not a boolean"},
        {R"({"ssid": ["home"], "sectype": "WPA2"})", "Invalid Wi-Fi configuration: \"ssid\" is not a text"},
        {R"({"ssid": "home", "sectype": {"type": "WPA2"}})",
         "Invalid Wi-Fi configuration: \"sectype\" is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        writeConfig(c.json);
        FakeWpaSupplicant supplicant(bus.address());
        journal.clear();
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(errors(), std::vector<std::string>{c.line});
        EXPECT_TRUE(supplicant.methodCalls().empty());
    }
    // An array or object as the file's pass phrase is never read.
    writeConfig(R"({"ssid": "home", "sectype": "WPA2", "passphrase": {"x": 1}})");
    FakeWpaSupplicant supplicant(bus.address());
    EXPECT_EQ(run(), 0);
}

TEST_F(Airloom, EndsWithOneWhenWifiConfCannotBeLoaded)
{
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(errors().size(), 1U);
    // rfind() with position 0 finds a match only at the start; the system's error text that
    // follows is left open.
    EXPECT_EQ(errors()[0].rfind("Failed loading Wi-Fi configuration: cannot open " + config.path("wifi.conf"), 0), 0U)
        << errors()[0];

    // A cut-off object, an array and an empty file can all be opened, but yield no JSON object.
    for (const char* json : {"{\"ssid\": ", "[1, 2]", ""}) {
        SCOPED_TRACE(json);
        writeConfig(json);
        journal.clear();
        EXPECT_EQ(run(), 1);
        ASSERT_EQ(errors().size(), 1U);
        EXPECT_EQ(errors()[0].rfind("Failed loading Wi-Fi configuration: ", 0), 0U) << errors()[0];
        // The parser's report spans several lines, which load() joins into one.
        EXPECT_EQ(errors()[0].find('\n'), std::string::npos);
    }
}

// Breaks the object, the PIN, the label and the module in turn. Each is needed earlier than the
// one before, so its error hides those already in place. With "enabled" false the runs also show
// that the token is read before the disabling is decided.
TEST_F(Airloom, EndsWithOneWhenThePassPhraseCannotBeLoaded)
{
    writeConfig(R"({"enabled": false})");
    FakeWpaSupplicant supplicant(bus.address());
    removePassphrase();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed loading Wi-Fi passphrase: Wi-Fi pre-shared key not found!"});

    // Has to come before the wrong PIN is written, as it logs in with the same PIN file.
    setPassphrase("x");
    token.writePinFile("wrong\n");
    journal.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed loading Wi-Fi passphrase: CKR_PIN_INCORRECT"});

    settings.tokenLabel = "other";
    journal.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed loading Wi-Fi passphrase: CKR_TOKEN_NOT_PRESENT"});

    settings.modulePath = "/nonexistent/libckteec.so.0";
    journal.clear();
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(errors().size(), 1U);
    EXPECT_EQ(errors()[0].rfind("Failed loading Wi-Fi passphrase: cannot load PKCS#11 module", 0), 0U)
        << errors()[0];
    EXPECT_TRUE(supplicant.methodCalls().empty());
}

TEST_F(Airloom, DisconnectsFirstOnlyWhenAlreadyCompleted)
{
    writeConfig(R"({"ssid": "home", "sectype": "WPA2"})");
    FakeWpaSupplicant supplicant(bus.address());
    supplicant.setState("completed");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(supplicant.methodCalls(), (std::vector<std::string>{"Disconnect", "AddNetwork", "SelectNetwork"}));
}

// The two older networks are removed after SelectNetwork, once the new one has completed, so a
// failed attempt would have kept them.
TEST_F(Airloom, LeavesOnlyTheNewNetwork)
{
    writeConfig(R"({"ssid": "home", "sectype": "WPA3"})");
    FakeWpaSupplicant supplicant(bus.address());
    supplicant.addExistingNetwork();
    supplicant.addExistingNetwork();
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(supplicant.networks().size(), 1U);
    // The fake numbers networks from 0, so the third one, added by the run, ends in 2.
    EXPECT_EQ(supplicant.networks()[0], std::string(FakeWpaSupplicant::path) + "/Networks/2");
    EXPECT_EQ(supplicant.methodCalls(),
              (std::vector<std::string>{"AddNetwork", "SelectNetwork", "RemoveNetwork", "RemoveNetwork"}));
}

// The fake accepts SelectNetwork but never reports "completed", so 300 ms pass in
// waitForCompleted(). Its exception skips the clean-up: one old and one new network remain.
TEST_F(Airloom, GivesUpAtTheDeadlineAndLeavesTheNetworkSelected)
{
    writeConfig(R"({"ssid": "home", "sectype": "WPA2"})");
    FakeWpaSupplicant supplicant(bus.address());
    supplicant.addExistingNetwork();
    supplicant.completeOnSelect(false);
    settings.connectTimeout = std::chrono::milliseconds(300);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Failed connecting to Wi-Fi network: WIFI_CONNECT_TIMEOUT: Connection timeout expired!"});
    EXPECT_EQ(supplicant.networks().size(), 2U);
}

TEST_F(Airloom, ReportsRefusedCallsAndAMissingWpaSupplicant)
{
    writeConfig(R"({"ssid": "home", "sectype": "WPA2"})");
    {
        FakeWpaSupplicant supplicant(bus.address());
        supplicant.refuse("SelectNetwork", "network is disabled");
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(errors(),
                  std::vector<std::string>{
                      "Failed connecting to Wi-Fi network: WIFI_CONNECT_FAILED: network is disabled"});
    }
    // The fake has gone with its block, so nobody answers now; only the start of the message is
    // checked, as the rest is not airloom's own text.
    journal.clear();
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(errors().size(), 1U);
    EXPECT_EQ(errors()[0].rfind("Failed connecting to Wi-Fi network: WIFI_CONNECT_FAILED: ", 0), 0U) << errors()[0];
}

// false, null and 0 all switch off. The array for "ssid" would be an error when connecting, but
// run() does not read it here. Success leaves no journal line, unlike a successful connection.
TEST_F(Airloom, DisablesForFalseNullAndZeroAndEndsWithZero)
{
    for (const char* json : {R"({"enabled": false, "ssid": ["ignored"]})", R"({"enabled": null})",
                             R"({"enabled": 0})"}) {
        SCOPED_TRACE(json);
        writeConfig(json);
        FakeWpaSupplicant supplicant(bus.address());
        supplicant.addExistingNetwork();
        journal.clear();
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(supplicant.methodCalls(), (std::vector<std::string>{"Disconnect", "RemoveAllNetworks"}));
        EXPECT_TRUE(supplicant.networks().empty());
        EXPECT_TRUE(journal.messages().empty());
    }
}

// The exception from the refused Disconnect skips RemoveAllNetworks, so just one call is recorded.
TEST_F(Airloom, StopsDisablingAtTheFirstRefusal)
{
    writeConfig(R"({"enabled": false})");
    FakeWpaSupplicant supplicant(bus.address());
    supplicant.refuse("Disconnect", "interface busy");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed disabling Wi-Fi interface: interface busy"});
    EXPECT_EQ(supplicant.methodCalls(), std::vector<std::string>{"Disconnect"});
}

// An invalid sectype returns from enableWiFi() right after the loop thread is created, which can
// destroy it before its loop runs. If the queued quit were lost then, join() would block for ever;
// 200 rounds give that timing many chances. No bus or token is needed, because no proxy is made.
TEST(AirloomLoop, StopsEvenWhenTheCheckFailsBeforeTheLoopRuns)
{
    Gio::init();
    testtools::JournalCapture journal;
    airloom::WifiLoader loader(std::chrono::seconds(120));
    airloom::Network network;
    network.sectype = "wpa2";
    for (int i = 0; i < 200; ++i)
        ASSERT_FALSE(loader.enableWiFi(network)) << i;
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 200U);
}

// Covers what the in-process runs leave out: main(), the settings taken from the environment and
// the exit status. The token label is not overridden, so the built-in one must fit the fixture's
// token.
TEST_F(Airloom, TestBuildRunsAsAProgramWithItsExitStatus)
{
    writeConfig(R"({"ssid": "home", "sectype": "WPA2"})");
    FakeWpaSupplicant supplicant(bus.address());
    std::map<std::string, std::string> environment = token.environment();
    environment["EVSE_WIFI_CONFIG_DIR"] = config.path();
    environment["AIRLOOM_TEST_MODULE"] = SoftHsmToken::modulePath();
    environment["AIRLOOM_TEST_PIN_FILE"] = token.pinFile();
    environment["AIRLOOM_TEST_CONNECT_TIMEOUT_MS"] = "10000";
    const auto result = testtools::runCommand({AIRLOOM_TESTBUILD}, std::chrono::seconds(30), environment);
    EXPECT_EQ(result.status, 0) << result.err;
    // The line's own line end, then the one the stderr logger adds.
    EXPECT_EQ(result.err, "<6>" + successLine("home") + "\n");
    // The child logs to its own standard error, past the fixture's capture, so the destructor's
    // search does not cover it.
    EXPECT_EQ(result.err.find(tokenPassphrase), std::string::npos);

    supplicant.refuse("AddNetwork", "no");
    const auto refused = testtools::runCommand({AIRLOOM_TESTBUILD}, std::chrono::seconds(30), environment);
    EXPECT_EQ(refused.status, 1);
    // <3> is the priority LOG_ERR, as <6> above is LOG_INFO; this text has no line end of its own,
    // so a single one follows.
    EXPECT_EQ(refused.err, "<3>Failed connecting to Wi-Fi network: WIFI_CONNECT_FAILED: no\n");
}
