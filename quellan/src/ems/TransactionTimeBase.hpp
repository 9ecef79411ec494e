#pragma once

#include <cstdint>
#include <string>

namespace dbus {
class ProxyContainer;
}

namespace ems {

// What the transaction-time registers share: the times of morvend's
// connector (TransactionStartTime, TransactionStopTime: u, s since 1970,
// 0 when there was none) through the proxy container. A transaction runs
// while its start time is set and not earlier than the last stop time.
class TransactionTimeBase {
public:
    // `proxies` must outlive the register.
    explicit TransactionTimeBase(dbus::ProxyContainer& proxies) : proxies_(proxies) {}
    virtual ~TransactionTimeBase() = default;
    TransactionTimeBase(const TransactionTimeBase&) = delete;
    TransactionTimeBase& operator=(const TransactionTimeBase&) = delete;

    // The value of `name` as the proxy container read it.
    // ServerFailureException "Property cache not found: " + name while it is
    // not read.
    virtual uint32_t readTimeProperty(const std::string& name);

    // The UTC time of day of `time_s` as hhmmss in decimal: 1700000000
    // (22:13:20) gives 221320; the date is dropped.
    static uint32_t timeOfDay(uint32_t time_s);

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
