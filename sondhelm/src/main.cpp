// sondhelm: uploads diagnostic data on request over D-Bus.
#include "sondhelm/src/dbus/DBusServices.hpp"
#include "sondhelm/src/dbus/DiagnosticsStatusNotification.hpp"
#include "sondhelm/src/diagnostics/DiagnosticsService.hpp"
#include "sondhelm/src/diagnostics/SecureStorePassword.hpp"
#include "sondhelm/src/diagnostics/UploadEnvironment.hpp"

#include "framework/UnixSignals.hpp"

#include <kex/logging/Logger.hpp>

#include <cstdlib>
#include <cstring>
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
    const char* logTarget = std::getenv("SONDHELM_LOG");
    if (logTarget && std::strcmp(logTarget, "stderr") == 0)
        logging::setJournalPrintFunction(&logging::printToStandardError);
    logging::log(7, "%s entered", "main");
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
            const morvend::UnixSignals signals([&services](int signalNumber) {
                logging::log(6, "Signal %d received, stopping", signalNumber);
                services.stop();
            });
            status = services.run();
        }
        logging::log(7, "%s exiting: %d", "main", status);
        // The service goes here: a running uploader run is waited for.
    } catch (const Glib::Error& e) {
        // The reason is logged where it happened (no bus: "Failed to create connection").
        logging::log(2, "sondhelm ends: %s", e.what().c_str());
        status = 1;
    } catch (const std::exception& e) {
        logging::log(2, "sondhelm ends: %s", e.what());
        status = 1;
    }
    return status;
}
