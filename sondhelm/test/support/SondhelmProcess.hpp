#pragma once

// sondhelm's test build on a private bus with the stand-in uploader, and a
// client connection that records NotifyDiagnosticsStateChange.

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "FakeUploader.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include <giomm/init.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sondhelm_test {

inline constexpr const char* busName = "com.kovanta.diagnostics";
inline constexpr const char* objectPath = "/com/kovanta/diagnostics";
inline constexpr const char* api = "com.kovanta.diagnostics.DiagnosticsApi";

class SondhelmProcess {
public:
    // `bus` must outlive this object. `environment` adds to (or replaces)
    // the test settings: uploader, user file "serial-1", a token module
    // that does not exist (empty password), log on standard error.
    explicit SondhelmProcess(testtools::PrivateBus& bus, std::map<std::string, std::string> environment = {})
        : bus_(bus)
    {
        Gio::init();
        std::map<std::string, std::string> env = uploader.environment();
        env["SONDHELM_LOG"] = "stderr";
        env["SONDHELM_UPLOADER"] = FakeUploader::program();
        env["SONDHELM_USER_FILE"] = dir.write("user", "serial-1\n");
        env["SONDHELM_PKCS11_MODULE"] = dir.path("no-module.so");
        for (const auto& [key, value] : environment)
            env[key] = value;
        environment_ = env;
    }

    ~SondhelmProcess()
    {
        if (client) {
            client->signal_unsubscribe(subscription_);
            client->close_sync();
            testtools::pumpPending();
        }
    }

    // Starts the daemon, waits for its name and subscribes to its signal.
    bool start()
    {
        daemon = bus_.startDaemon({SONDHELM_EXECUTABLE}, environment_);
        if (!bus_.waitForOwner(busName))
            return false;
        client = bus_.connect();
        subscription_ = client->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                   const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
                Glib::Variant<gint32> state;
                parameters.get_child(state, 0);
                signalled.push_back(state.get());
            },
            busName, api, "NotifyDiagnosticsStateChange", objectPath);
        testtools::roundTrip(client);
        return true;
    }

    // TriggerDiagnosticDataUpload with `params` in GVariant text ("{'URI': <'...'>}").
    testtools::CallResult trigger(const std::string& params)
    {
        GVariant* value = g_variant_parse(G_VARIANT_TYPE("a{sv}"), params.c_str(), nullptr, nullptr, nullptr);
        const Glib::VariantBase dictionary(g_variant_ref_sink(value), false);
        return testtools::callMethod(client, busName, objectPath, api, "TriggerDiagnosticDataUpload",
                                     Glib::VariantContainerBase::create_tuple(dictionary));
    }

    // GetDiagnosticState, or -100 when it fails.
    int state()
    {
        const auto result = testtools::callMethod(client, busName, objectPath, api, "GetDiagnosticState");
        if (!result.ok)
            return -100;
        Glib::VariantContainerBase reply = result.reply;
        Glib::Variant<gint32> value;
        reply.get_child(value, 0);
        return value.get();
    }

    // Waits until `count` signals have come.
    bool waitForSignals(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return testtools::pumpUntil([&] { return signalled.size() >= count; }, timeout);
    }

    // The signals so far, including every one sent before a call made now.
    std::vector<int> signalsSoFar()
    {
        testtools::callMethod(client, busName, objectPath, "org.freedesktop.DBus.Peer", "Ping");
        testtools::pumpPending();
        return signalled;
    }

    std::string output() const { return daemon ? daemon->output() : std::string(); }

    testtools::TempDirectory dir{"sondhelm-test"};
    FakeUploader uploader;
    std::unique_ptr<testtools::ChildProcess> daemon;
    Glib::RefPtr<Gio::DBus::Connection> client;
    std::vector<int> signalled;

private:
    testtools::PrivateBus& bus_;
    std::map<std::string, std::string> environment_;
    guint subscription_ = 0;
};

}  // namespace sondhelm_test
