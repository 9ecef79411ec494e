/*
 * Sets up quellan's launch options and sends it configuration; no ready condition is set, so
 * owning the name is enough.
 */
#include "QuellanProcess.hpp"

namespace quellan::test {

QuellanProcess::QuellanProcess(const testtools::PrivateBus& bus, const testtools::TempDirectory& state)
    : DaemonProcess(bus, {})
{
    options().busName = busName;
    options().argv = {QUELLAN_PROGRAM};
    options().environment = {{"STATE_DIRECTORY", state.path()},
                             {"QUELLAN_LOG", "stderr"},
                             {"WALLBOX_LOG_LEVEL", "debug"},
                             {"QUELLAN_PASS_PAUSE_MS", "100"}};
}

testtools::CallResult QuellanProcess::configure(const Settings& settings) const
{
    // Call arguments travel as a tuple, hence the map is wrapped in one; std::map sorts the
    // settings by key.
    return call(object, config1, "SetConfiguration",
                Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(settings)));
}

}  // namespace quellan::test
