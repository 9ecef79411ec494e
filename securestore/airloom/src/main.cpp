// airloom: brings the Wi-Fi station into the state wifi.conf asks for.
// No arguments; reports through the journal and its exit status.

#include "Settings.hpp"
#include "WifiLoader.hpp"

#include <exception>
#include <giomm/init.h>
#include <glibmm/error.h>
#include <kex/logging/Logger.hpp>

int main()
{
#ifdef AIRLOOM_TEST_BUILD
    // The test build has no journal: its lines go to standard error.
    logging::setJournalPrintFunction(&logging::printToStandardError);
#endif
    try {
        Gio::init();
        return airloom::run(airloom::settingsFromEnvironment());
    } catch (const std::exception& error) {
        logging::log(LOG_ERR, "airloom failed: %s", error.what());
    } catch (const Glib::Error& error) {
        logging::log(LOG_ERR, "airloom failed: %s", error.what().c_str());
    }
    return 1;
}
