// Built against an installed libkex through pkg-config, as an outside
// program would: every public header must compile on its own include path.

#include <kex/ChargePlatform.hpp>
#include <kex/CommandHandler.hpp>
#include <kex/CommandHandlerImpl.hpp>
#include <kex/CommandSet.hpp>
#include <kex/Crc16.hpp>
#include <kex/Exceptions.hpp>
#include <kex/FrameBuilder.hpp>
#include <kex/FrameInterpreter.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/Limits.hpp>
#include <kex/StatusRecords.hpp>
#include <kex/Uart.hpp>
#include <kex/Units.hpp>
#include <kex/logging/Logger.hpp>

#include <boost/system/system_error.hpp>

#include <iostream>

int main()
{
    Kex::FrameBuilder builder;
    builder.setCrcUsage(true);
    builder.buildFrame(Kex::commandName(Kex::CommandType::GetEvseStatus));
    std::cout << CommunicationServices::Uart::getPrintableBuffer(builder.getFrame()) << '\n';

    Kex::FrameInterpreter interpreter;
    interpreter.setCrcCheck(false);
    const auto info = interpreter.handleBasicInfoFrame("BR 0AE\r\nCS 1\r\n.\r\n");
    std::cout << Kex::kexRevisionName(info.kexRevision) << ' ' << info.crcIsEnabled << ' '
              << Kex::maxCurrentLimit() << '\n';

    // The handler instance the library exports.
    try {
        Kex::CommandHandler<CommunicationServices::Uart> handler("/nonexistent/kex-device", 100);
        std::cout << "opened\n";
    } catch (const boost::system::system_error&) {
        std::cout << "no device\n";
    }
    return 0;
}
