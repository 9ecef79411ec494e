#include "fsm/Event.hpp"

#include <type_traits>

namespace morvend::fsm {

namespace {

template <class T> void mergeInput(Input<T>& mine, const Input<T>& other)
{
    if (!mine.present && other.present)
        mine = other;
}

template <class T> void appendInput(std::string& text, const char* label, const Input<T>& input)
{
    if (!input.present)
        return;
    text += label;
    if constexpr (std::is_same<T, bool>::value)
        text += input.value ? "1" : "0";
    else
        text += std::to_string(input.value);
}

}  // namespace

void Event::merge(const Event& other)
{
    mergeInput(AvailabilityState, other.AvailabilityState);
    mergeInput(ChargerState, other.ChargerState);
    mergeInput(ChargingAuthStatus, other.ChargingAuthStatus);
    mergeInput(CurrentLimit, other.CurrentLimit);
    mergeInput(FreeCharging, other.FreeCharging);
    mergeInput(PilotState, other.PilotState);
    mergeInput(LockedByError, other.LockedByError);
}

bool Event::hasAnyValue() const
{
    return AvailabilityState.present || ChargerState.present || ChargingAuthStatus.present ||
           CurrentLimit.present || FreeCharging.present || PilotState.present || LockedByError.present ||
           TimeToAuthorizeExpired || StoredSessionWaitOver;
}

bool Event::knowsTessard() const
{
    return AvailabilityState.present && ChargerState.present && PilotState.present && CurrentLimit.present;
}

bool Event::knowsGatewarden() const
{
    return ChargingAuthStatus.present && FreeCharging.present;
}

bool Event::vehicleConnected() const
{
    return PilotState.present && (PilotState.value == 1 || PilotState.value == 2);
}

std::string Event::toString() const
{
    std::string text = "{";
    appendInput(text, " 'AvailabilityState': ", AvailabilityState);
    appendInput(text, " 'ChargerState': ", ChargerState);
    appendInput(text, " 'ChargingAuthStatus': ", ChargingAuthStatus);
    appendInput(text, " 'CurrentLimit': ", CurrentLimit);
    appendInput(text, " 'FreeCharging': ", FreeCharging);
    appendInput(text, " 'PilotState': ", PilotState);
    appendInput(text, " 'LockedByError': ", LockedByError);
    if (TimeToAuthorizeExpired)
        text += " 'TimeToAuthorizeExpired': 1";
    if (PresentValues)
        text += " 'PresentValues': 1";
    if (StoredSessionWaitOver)
        text += " 'StoredSessionWaitOver': 1";
    return text + " }";
}

}  // namespace morvend::fsm
