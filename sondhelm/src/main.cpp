// sondhelm: uploads diagnostic data on request over D-Bus.
#include "sondhelm/src/dbus/DBusServices.hpp"
#include "sondhelm/src/dbus/DiagnosticsStatusNotification.hpp"
#include "sondhelm/src/diagnostics/DiagnosticsService.hpp"
#include "sondhelm/src/diagnostics/SecureStorePassword.hpp"
#include "sondhelm/src/diagnostics/UploadEnvironment.hpp"

#include "framework/Logger.hpp"
#include "framework/UnixSignals.hpp"

#include <giomm/init.h>
#include <memory>

namespace {

diagnostics::UploadEnvironment uploadEnvironment()
{
#ifdef SONDHELM_TEST_BUILD
    return diagnostics::UploadEnvironment::fromTestEnvironment();
#else
    return diagnostics::UploadEnvironment::installed();
#endif
}

}  // namespace

int main()
{
    // Records with the fields of libkex's journal function, as before;
    // SONDHELM_LOG=stderr sends them to standard error.
    framework::startLogging(framework::kexJournalFields(), "SONDHELM_LOG");
    WALLBOX_LOG(7, "%s entered", "main");
    Gio::init();

    int status = 1;
    try {
        const diagnostics::UploadEnvironment environment = uploadEnvironment();
        dbus::sondhelmlink::DiagnosticsStatusNotification notification;
        diagnostics::SecureStorePassword password(environment);
        diagnostics::DiagnosticsService service(notification, password, environment);
        {
            dbus::sondhelmlink::DBusServices services(service);
            // SIGTERM (systemctl stop) and SIGINT end the loop (one that comes
            // before the loop runs does so once it runs). A second one while
            // the running upload is waited for ends the daemon at once.
            const framework::UnixSignals signals([&services](int signalNumber) {
                WALLBOX_LOG(6, "Signal %d received, stopping", signalNumber);
                services.stop();
            });
            status = services.run();
        }
        WALLBOX_LOG(7, "%s exiting: %d", "main", status);
        // The service goes here: a running uploader run is waited for.
    } catch (const Glib::Error& e) {
        // The reason is logged where it happened (no bus: "Failed to create connection").
        WALLBOX_LOG(2, "sondhelm ends: %s", e.what().c_str());
        status = 1;
    } catch (const std::exception& e) {
        WALLBOX_LOG(2, "sondhelm ends: %s", e.what());
        status = 1;
    }
    return status;
}
