/*
 * Provides a board for tests that passes enable and disable requests to a handler supplied by the
 * test and fails loudly on the rest of the interface. The handler type is a template parameter, so
 * a test can plug in any class with the three member functions called here, without a common base
 * class. The board keeps no state of its own beyond the reference to that handler.
 */
#pragma once

#include "interfaces/Charging_PowerBoardServices.hpp"

#include <stdexcept>

namespace tessardtest {

// The board services as the availability logic uses them: enableCharger and
// disableCharger send the command through a communication handler and then
// read the EVSE status, as the PowerBoard does. Everything else is not used
// by the availability logic and throws.
template <typename CommunicationHandlerT>
class ChargerBoard : public Charging::Charging_PowerBoardServices {
public:
    // Only a reference is stored, so the handler must outlive the board. The test keeps ownership
    // and can inspect the handler after the calls.
    explicit ChargerBoard(CommunicationHandlerT& handler) : handler_(handler) {}

    void enableCharger() override
    {
        handler_.enableCharger();
        // Comes after the command so that the status is requested once the command has been
        // issued. If the command throws, this request is skipped and the exception reaches the
        // caller.
        handler_.triggerUpdateEvseStatus();
    }
    void disableCharger() override
    {
        handler_.disableCharger();
        // Same order as for enabling: command first, then the status request.
        handler_.triggerUpdateEvseStatus();
    }

    // This override and those below can omit a return statement, even with a non-void result,
    // because unused() never returns.
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>&) override { unused(); }
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>&) override { unused(); }
    void resetCurrentLimit() override { unused(); }
    void setPowerLimit(const Units::Power&) override { unused(); }
    void setCurrentLimit(const Units::Current&) override { unused(); }
    std::vector<Units::Temperature> getTemperatures() override { unused(); }
    Units::Current getCombinedStaticCurrentLimit() override { unused(); }
    void onAuthorisation(const Charging::GatewardenAuthorisation&) override { unused(); }
    void onAuthorisationWaitOver() override { unused(); }
    void onAuthorizerPresence(bool) override { unused(); }
    std::uint32_t changeAvailability(std::uint32_t) override { unused(); }
    void reboot(std::uint32_t) override { unused(); }
    void skipRandomisedDelay() override { unused(); }
    Kovanta_ChargePlatform::ChargerState getChargerState() override { unused(); }
    Kovanta_ChargePlatform::PilotState getPilotState() override { unused(); }
    void applyCurrentLimit(const Units::Current&) override { unused(); }
    Units::Current getCurrentLimit() override { unused(); }
    Units::Voltage getVoltageL1() override { unused(); }
    Units::Voltage getVoltageL2() override { unused(); }
    Units::Voltage getVoltageL3() override { unused(); }
    Units::Current getCurrentL1() override { unused(); }
    Units::Current getCurrentL2() override { unused(); }
    Units::Current getCurrentL3() override { unused(); }
    Units::Current getMaximumCurrentLimit() override { unused(); }
    void addSettingHook(std::function<void()>) override { unused(); }
    void addConfigurationCallback(std::function<void()>) override { unused(); }
    std::uint32_t getNumberOfPhases() override { unused(); }

private:
    // Throwing makes an unexpected call visible in the test instead of handing back an invented
    // value. Without the noreturn attribute, compilers could warn about the missing return values
    // above.
    [[noreturn]] static void unused() { throw std::logic_error("not used by the availability logic"); }

    CommunicationHandlerT& handler_;
};

}  // namespace tessardtest
