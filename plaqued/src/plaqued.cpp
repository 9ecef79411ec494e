// plaqued: publishes the board information of an entry list on D-Bus.
//
//   plaqued -c <entry list>
#include "plaqued/src/ConfigFileParser.hpp"
#include "plaqued/src/dbus/DBusServices.hpp"

#include "framework/Logger.hpp"
#include "framework/UnixSignals.hpp"

#include <exception>
#include <glibmm/error.h>
#include <iostream>
#include <unistd.h>

int main(int argc, char* argv[])
{
    // Records with the fields of libkex's journal function, as before;
    // PLAQUED_LOG=stderr sends them to standard error.
    framework::startLogging(framework::kexJournalFields(), "PLAQUED_LOG");

    // From the start: a stop request while the list is read is handled as
    // soon as the loop runs, and one while serving ends the loop, never a
    // board file write half-way.
    plaqued::dbus::DBusServices* serving = nullptr;
    const framework::UnixSignals signals([&serving](int signalNumber) {
        WALLBOX_LOG(6, "Signal %d received, stopping", signalNumber);
        if (serving)
            serving->stop();
    });

    // A missing or unreadable list ends plaqued with status 0: nothing to
    // serve, and restarting would not help.
    if (::getopt(argc, argv, "c") != 'c') {
        WALLBOX_LOG(3, "Mandatory argument -c 'config file name' missing");
        return 0;
    }
    if (optind >= argc) {
        WALLBOX_LOG(3, "Argument value is empty");
        return 0;
    }
    plaqued::ConfigFileParser parser(std::cout);
    if (!parser.parseData(argv[optind])) {
        WALLBOX_LOG(3, "Error in getting data from configuration file");
        return 0;
    }
    WALLBOX_LOG(6, "Initializing D-Bus Service");
    try {
        plaqued::dbus::DBusServices services(parser);
        serving = &services;
        const int status = services.run();
        serving = nullptr;
        return status;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(2, "D-Bus service failed: %s", e.what().c_str());
    } catch (const std::exception& e) {
        WALLBOX_LOG(2, "D-Bus service failed: %s", e.what());
    }
    return 1;
}
