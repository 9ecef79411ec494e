#pragma once

#include "ems/Register.hpp"
#include "framework/dbus/CallInFlight.hpp"

#include <glibmm/variant.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace ems {

// 5006 ChargeControl (write only): 0 nothing, 1 authorise charging
// (gatewarden's RemoteAuthorization with the idTag "#hems"), 2 end the
// authorisation (RemoteDeauthorization); any other code is refused with
// code 3. A call gatewarden refuses or does not answer within the call
// time-out fails the write with code 4. The calls go out on the system-bus
// connection without a proxy: a proxy's creation would first load the
// properties of gatewarden's object and wait the bus's 25 s for a gatewarden
// that does not answer. Each method is one framework CallInFlight: a call
// past its time-out stays in flight until gatewarden answers, and a later
// write of the same code waits for it instead of sending another beside it
// (a gatewarden that hangs costs quellan one call per method at the bus,
// however often the HEMS writes).
class ChargeControlRegister : public HoldingRegister16 {
public:
    explicit ChargeControlRegister(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000));

    void write(uint16_t code) override;
    // Always IllegalFunctionCodeException (code 1): write only.
    uint16_t read() override;
    bool isReadable() const override { return false; }

    virtual void authorize();
    virtual void deauthorize();

    // One call of the method's CallInFlight, waiting at most the call
    // time-out; the reply is dropped. ServerFailureException
    // "Faild to call: <method> at <service>, <path>, <interface>" when it
    // fails or times out.
    void callMethod(const std::string& service, const std::string& path, const std::string& interface,
                    const std::string& method, const Glib::VariantContainerBase& parameters);

private:
    const std::chrono::milliseconds callTimeout_;
    // By service, path, interface and method; the Modbus server's thread only.
    std::map<std::string, std::unique_ptr<framework::dbus::CallInFlight>> calls_;
};

}  // namespace ems
