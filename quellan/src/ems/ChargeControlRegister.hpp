#pragma once

#include "ems/Register.hpp"
#include "framework/dbus/PeerLane.hpp"

#include <glibmm/variant.h>

#include <chrono>
#include <string>

namespace ems {

// 5006 ChargeControl (write only): 0 nothing, 1 authorise charging
// (gatewarden's RemoteAuthorization with the idTag "#hems"), 2 end the
// authorisation (RemoteDeauthorization); any other code is refused with
// code 3. A call gatewarden refuses or does not answer within the call
// time-out fails the write with code 4. The calls go out on the system-bus
// connection without a proxy: a proxy's creation would first load the
// properties of gatewarden's object and wait the bus's 25 s for a gatewarden
// that does not answer. Both go through quellan's one framework PeerLane to
// gatewarden as wishes of one key (the HEMS's authorisation): gatewarden
// carries the writes out in the order the HEMS made them, also those that
// failed with code 4 at the time-out and stay in the lane; a write not sent
// yet when a later one comes is never sent; a write the HEMS makes again
// while its call is the newest at the bus joins it. So gatewarden ends with
// the last write's state, and a gatewarden that hangs costs quellan the
// lane's few calls at the bus, however often the HEMS writes.
class ChargeControlRegister : public HoldingRegister16 {
public:
    explicit ChargeControlRegister(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000));

    void write(uint16_t code) override;
    // Always IllegalFunctionCodeException (code 1): write only.
    uint16_t read() override;
    bool isReadable() const override { return false; }

    virtual void authorize();
    virtual void deauthorize();

    // One call of the method through the lane to `service`, a wish of the
    // HEMS's authorisation, waiting at most the call time-out; the reply is
    // dropped. ServerFailureException "Faild to call: <method> at <service>,
    // <path>, <interface>" when it fails, times out or a later write
    // overtook it.
    void callMethod(const std::string& service, const std::string& path, const std::string& interface,
                    const std::string& method, const Glib::VariantContainerBase& parameters);

private:
    const std::chrono::milliseconds callTimeout_;
};

}  // namespace ems
