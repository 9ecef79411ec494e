#include "GatewardenProcess.hpp"

GatewardenProcess::GatewardenProcess(const testtools::PrivateBus& bus) : DaemonProcess(bus, {})
{
    options().busName = busName;
    options().argv = {GATEWARDEN_PROGRAM, "-p"};
    options().environment = {{"STATE_DIRECTORY", state.path()}};
    // The last step once its name is acquired.
    options().ready = loggedLine("Periodic timer with value '1000' ms started");
}

void GatewardenProcess::start(bool freeCharging)
{
    // Every value of the stored configuration is a string.
    state.write("gatewarden_config.json", std::string("{\"Gatewarden1\": {\"FreeCharging\": \"") +
                                              (freeCharging ? "true" : "false") + "\"}}\n");
    DaemonProcess::start();
}

void GatewardenProcess::startAgain(bool waitForName)
{
    DaemonProcess::start({}, waitForName);
}
