/*
 * Answers configuration reads and sends change signals in the place of gatewarden on a test bus.
 * The constructor serves the root object and one object per board, and the other methods then
 * drive changes from the test. GetConfiguration reads freeCharging_ at each call, under the mutex
 * that changeFreeCharging also takes. The two emit methods only send signals, so what a client
 * reads afterwards stays as it was.
 */
#include "FakeGatewarden.hpp"

namespace {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

const char* const rootXml = R"(<node>
  <interface name='com.kovanta.Config1'>
    <method name='GetConfiguration'>
      <arg type='as' name='keys' direction='in'/>
      <arg type='a{sv}' name='configuration' direction='out'/>
    </method>
    <signal name='ConfigurationChanged'>
      <arg type='a{sv}' name='configuration'/>
    </signal>
  </interface>
</node>)";

const char* const boardXml = R"(<node>
  <interface name='com.kovanta.Authorization1.State'>
    <property name='ChargingAuthStatus' type='u' access='read'/>
    <property name='AuthorizedTag' type='s' access='read'/>
  </interface>
</node>)";

}  // namespace

std::string FakeGatewarden::boardPath(std::uint32_t board)
{
    return std::string(rootPath) + "/PowerBoards/" + std::to_string(board);
}

FakeGatewarden::FakeGatewarden(const std::string& address, std::uint32_t boards, bool freeCharging)
    : freeCharging_(freeCharging), service_(address, "com.kovanta.gatewarden")
{
    service_.serve(rootPath, rootXml);
    service_.onMethod(rootPath, "com.kovanta.Config1", "GetConfiguration", [this](const testtools::FakeService::Call& call) {
        Glib::Variant<std::vector<Glib::ustring>> keys;
        call.parameters.get_child(keys, 0);
        Dictionary values;
        // Keys other than FreeCharging are left out of the reply instead of failing the call:
        // asked for FreeCharging and one unknown key, it returns a dictionary with one entry.
        for (const auto& key : keys.get()) {
            if (key == "FreeCharging") {
                std::lock_guard<std::mutex> lock(mutex_);
                values[key] = Glib::Variant<bool>::create(freeCharging_);
            }
        }
        return Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(values));
    });
    // Boards count from 1, so boards = 2 serves /PowerBoards/1 and /PowerBoards/2 below rootPath,
    // and 0 serves the root object alone.
    for (std::uint32_t board = 1; board <= boards; ++board) {
        service_.serve(boardPath(board), boardXml);
        service_.setProperty(boardPath(board), stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(0),
                             false);
        service_.setProperty(boardPath(board), stateInterface, "AuthorizedTag",
                             Glib::Variant<Glib::ustring>::create("#freecharging"), false);
    }
}

void FakeGatewarden::changeFreeCharging(bool freeCharging)
{
    {
        // The new value is stored before the signal goes out, so a client that answers the signal
        // with GetConfiguration reads it. The lock ends with this block and is not held while
        // emitting.
        std::lock_guard<std::mutex> lock(mutex_);
        freeCharging_ = freeCharging;
    }
    emitConfigurationChanged({{"FreeCharging", Glib::Variant<bool>::create(freeCharging)}});
}

void FakeGatewarden::emitConfigurationChanged(const Dictionary& configuration)
{
    service_.emitSignal(rootPath, "com.kovanta.Config1", "ConfigurationChanged",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(configuration)));
}

void FakeGatewarden::emitStateChanged(std::uint32_t board, const Dictionary& changed)
{
    // The body follows the standard PropertiesChanged layout: interface name, changed values, then
    // the names of invalidated properties, here none.
    service_.emitSignal(boardPath(board), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                        Glib::VariantContainerBase::create_tuple(
                            {Glib::Variant<Glib::ustring>::create(stateInterface),
                             Glib::Variant<Dictionary>::create(changed),
                             Glib::Variant<std::vector<Glib::ustring>>::create({})}));
}
