#pragma once

#include <kex/CommandHandler.hpp>

#include <mutex>
#include <string>

namespace kexpy {

// The C++ side of the Python class "Kex": one power-board command handler on
// a serial device, owned by value and closed with the object. Each method
// makes one call of the handler and lets its exception through; the module
// turns Kex::OutOfRange into IndexError and every other failure into
// RuntimeError. A failed call leaves the object usable.
//
// Threads: any thread may call any method; calls on one object are
// serialised (the handler talks to one board, one exchange at a time), calls
// on two objects run at once. A method may wait up to the read time-out for
// another thread's exchange and then as long again for its own. It touches
// no Python object: the module calls it with the interpreter lock released
// (see ScopedGilRelease), so the lock must never be held while waiting here.
class KexObject {
public:
    using Handler = Kex::CommandHandler<CommunicationServices::Uart>;

    // Read time-out of every exchange.
    static constexpr int readTimeout_ms = 2000;

    // Opens Kex::defaultDevicePath ("/dev/ttymxc2").
    KexObject();
    // Opens `port`. A device that cannot be opened throws
    // boost::system::system_error ("open: No such file or directory").
    explicit KexObject(const std::string& port);

    KexObject(const KexObject&) = delete;
    KexObject& operator=(const KexObject&) = delete;

    Kex::VersionInfo getVersionInfo();  // "?"
    Kex::BasicInfo getBasicInfo();      // "getbasicinfo"
    void triggerPowerBoardReset();      // "varm_boot"
    void setLocalCrcUsage(bool use);    // nothing sent
    void enablePowerBoardCrcUsage();    // "crc,1"
    void disablePowerBoardCrcUsage();   // "crc,0"
    void setLocalAckUsage(bool use);    // nothing sent
    void enableAcknowledgment();        // "ack,1"
    void disableAcknowledgment();       // "ack,0"

    // "stream" with the seconds, 0 to 60. Outside that range nothing is sent
    // and std::out_of_range (Kex::OutOfRange for 61 to 2^32-1) reports
    // "value (V) is out of range (0-60)" with the number as given.
    void setStreamedStatusInterval(long long seconds);

    // "comstatus" with the three lowest bits of `bits` (two's complement for
    // negative numbers); all higher bits are ignored. A missing
    // acknowledgement is only logged by the handler.
    void setComBoardStatus(long long bits);

private:
    // Guards handler_ (its port, frame builder, interpreter and modes): one
    // exchange or mode change at a time.
    std::mutex handlerMutex_;
    Handler handler_;
};

}  // namespace kexpy
