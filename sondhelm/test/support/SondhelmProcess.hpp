#pragma once

// sondhelm's test build on a private bus with the stand-in uploader, and a
// client connection that records NotifyDiagnosticsStateChange.

#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "FakeUploader.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include <giomm/init.h>
#include <map>
#include <string>
#include <vector>

namespace sondhelm_test {

inline constexpr const char* busName = "com.kovanta.diagnostics";
inline constexpr const char* objectPath = "/com/kovanta/diagnostics";
inline constexpr const char* api = "com.kovanta.diagnostics.DiagnosticsApi";

class SondhelmProcess : public testtools::DaemonProcess {
public:
    // `bus` must outlive this object. `environment` adds to (or replaces)
    // the test settings: uploader, user file "serial-1", a token module
    // that does not exist (empty password), log on standard error.
    explicit SondhelmProcess(const testtools::PrivateBus& bus,
                             const std::map<std::string, std::string>& environment = {})
        : DaemonProcess(bus, {})
    {
        Gio::init();
        options().busName = busName;
        options().argv = {SONDHELM_EXECUTABLE};
        std::map<std::string, std::string>& env = options().environment;
        env = uploader.environment();
        env["SONDHELM_LOG"] = "stderr";
        env["SONDHELM_UPLOADER"] = FakeUploader::program();
        env["SONDHELM_USER_FILE"] = dir.write("user", "serial-1\n");
        env["SONDHELM_PKCS11_MODULE"] = dir.path("no-module.so");
        for (const auto& [key, value] : environment)
            env[key] = value;
    }

    ~SondhelmProcess()
    {
        // The client is closed already when the bus went away under the test.
        if (subscription_ != 0 && !client()->is_closed()) {
            client()->signal_unsubscribe(subscription_);
            try {
                client()->close_sync();
            } catch (const Glib::Error&) {
                // closed meanwhile
            }
            testtools::pumpPending();
        }
        kill();
    }

    // Starts the daemon, with `waitForName` waits for its name, and
    // subscribes to its signal.
    void start(bool waitForName = true)
    {
        DaemonProcess::start({}, waitForName);
        subscription_ = client()->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                   const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
                Glib::Variant<gint32> state;
                parameters.get_child(state, 0);
                signalled.push_back(state.get());
            },
            busName, api, "NotifyDiagnosticsStateChange", objectPath);
        testtools::roundTrip(client());
    }

    // TriggerDiagnosticDataUpload with `params` in GVariant text ("{'URI': <'...'>}");
    // std::invalid_argument when the text is no a{sv}.
    testtools::CallResult trigger(const std::string& params)
    {
        return call(objectPath, api, "TriggerDiagnosticDataUpload",
                    testtools::parsedTuple("(" + params + ",)", "(a{sv})"));
    }

    // GetDiagnosticState, or -100 when it fails.
    int state()
    {
        const auto result = call(objectPath, api, "GetDiagnosticState");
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
        call(objectPath, "org.freedesktop.DBus.Peer", "Ping");
        testtools::pumpPending();
        return signalled;
    }

    testtools::TempDirectory dir{"sondhelm-test"};
    FakeUploader uploader;
    std::vector<int> signalled;

private:
    guint subscription_ = 0;
};

}  // namespace sondhelm_test
