#pragma once

#include "ems/Register.hpp"

#include <cstdint>

namespace dbus {
class ProxyContainer;
}

namespace ems {

// Four bytes of gatewarden's AuthorizedTag (s, power board 1) from byte
// `offset` on: the first byte in bits 31..24, missing bytes 0. The five
// registers at 1600..1609 carry the first 20 bytes of the tag, two per
// word in order, zero-filled after its end. Read by the proxy container. The tag
// identifies a person: logs name only the offset and the slice's length.
class UserIdRegisterBase : public InputRegister32 {
public:
    // Name "UserId[<offset>..<offset+3>]", address 1600 + offset / 2.
    // `proxies` must outlive the register.
    UserIdRegisterBase(uint16_t offset, dbus::ProxyContainer& proxies);
    uint32_t read() override;

private:
    const uint16_t offset_;
    dbus::ProxyContainer& proxies_;
};

class UserIdRegister1 : public UserIdRegisterBase {
public:
    explicit UserIdRegister1(dbus::ProxyContainer& proxies) : UserIdRegisterBase(0, proxies) {}
};

class UserIdRegister2 : public UserIdRegisterBase {
public:
    explicit UserIdRegister2(dbus::ProxyContainer& proxies) : UserIdRegisterBase(4, proxies) {}
};

class UserIdRegister3 : public UserIdRegisterBase {
public:
    explicit UserIdRegister3(dbus::ProxyContainer& proxies) : UserIdRegisterBase(8, proxies) {}
};

class UserIdRegister4 : public UserIdRegisterBase {
public:
    explicit UserIdRegister4(dbus::ProxyContainer& proxies) : UserIdRegisterBase(12, proxies) {}
};

class UserIdRegister5 : public UserIdRegisterBase {
public:
    explicit UserIdRegister5(dbus::ProxyContainer& proxies) : UserIdRegisterBase(16, proxies) {}
};

}  // namespace ems
