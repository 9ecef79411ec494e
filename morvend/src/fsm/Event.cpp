/*
 * Holds what is known of one connector and derives from it the answers that need several inputs at
 * once. Each input is present, absent or forgotten, and that difference steers the code: merge
 * fills absent inputs from another event but leaves forgotten ones unknown. The queries look only
 * at this event, so they cover the other event's values only once merge has run.
 */
#include "fsm/Event.hpp"

#include <type_traits>

namespace morvend::fsm {

namespace {

// If this event forgot PilotState and the other holds 2, the result stays unknown; if it merely
// lacks PilotState, it becomes 2. A forgotten input of the other event is not present, so its
// forgotten mark is not carried over.
template <class T> void mergeInput(Input<T>& mine, const Input<T>& other)
{
    if (!mine.present && !mine.forgotten && other.present)
        mine = other;
}

template <class T> void appendInput(std::string& text, const char* label, const Input<T>& input)
{
    if (input.forgotten) {
        text += label;
        text += "unknown";
        return;
    }
    if (!input.present)
        return;
    text += label;
    // The choice must be made at compile time: std::to_string has no overload for std::string, so
    // that branch may not be instantiated for texts.
    if constexpr (std::is_same<T, bool>::value)
        text += input.value ? "1" : "0";
    else if constexpr (std::is_same<T, std::string>::value)
        text += "'" + input.value + "'";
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
    mergeInput(VehicleSession, other.VehicleSession);
    mergeInput(AuthorizedSession, other.AuthorizedSession);
}

void Event::setPilotState(std::int32_t pilot)
{
    if (pilot < 0)
        PilotState.forget();
    else
        PilotState.set(pilot);
}

void Event::setVehicleSession(const std::string& session)
{
    if (session.empty())
        VehicleSession.forget();
    else
        VehicleSession.set(session);
}

// LockedByError is left as it is, and knowsTessard does not ask for it either.
void Event::forgetTessard()
{
    AvailabilityState.forget();
    ChargerState.forget();
    PilotState.forget();
    CurrentLimit.forget();
    VehicleSession.forget();
}

void Event::forgetGatewarden()
{
    ChargingAuthStatus.forget();
    AuthorizedSession.forget();
    FreeCharging.forget();
}

// PresentValues and AuthorisationWithdrawn do not count: an event with nothing else set gives
// false.
bool Event::hasAnyValue() const
{
    const auto any = [](const auto& input) { return input.present || input.forgotten; };
    return any(AvailabilityState) || any(ChargerState) || any(ChargingAuthStatus) || any(CurrentLimit) ||
           any(FreeCharging) || any(PilotState) || any(LockedByError) || any(VehicleSession) ||
           any(AuthorizedSession) || TimeToAuthorizeExpired ||
           StoredSessionWaitOver || FirstReadsDone;
}

bool Event::knowsTessard() const
{
    return AvailabilityState.present && ChargerState.present && PilotState.present && CurrentLimit.present &&
           VehicleSession.present;
}

// Each unknown leads to false. With status 1, sessions "a" and "b" give true; "a" and an unknown
// VehicleSession give false, so the authorisation still counts.
bool Event::authorisedForAnotherVehicle() const
{
    return ChargingAuthStatus.present && ChargingAuthStatus.value == 1 && AuthorizedSession.present &&
           !AuthorizedSession.value.empty() && VehicleSession.present &&
           AuthorizedSession.value != VehicleSession.value;
}

bool Event::authorisationCounts() const
{
    return ChargingAuthStatus.present && ChargingAuthStatus.value == 1 && !authorisedForAnotherVehicle();
}

std::optional<bool> Event::authorised() const
{
    if (authorisationCounts() || (FreeCharging.present && FreeCharging.value))
        return true;
    // Reached only when neither source said yes. A firm no needs both: status 0 with FreeCharging
    // false gives false, status 0 with FreeCharging unknown gives no answer.
    if (ChargingAuthStatus.present && FreeCharging.present)
        return false;
    return std::nullopt;
}

bool Event::vehicleConnected() const
{
    return PilotState.present && (PilotState.value == 1 || PilotState.value == 2);
}

std::string Event::toString() const
{
    // Each label brings its own leading space, so the pieces join without separators.
    std::string text = "{";
    appendInput(text, " 'AvailabilityState': ", AvailabilityState);
    appendInput(text, " 'ChargerState': ", ChargerState);
    appendInput(text, " 'ChargingAuthStatus': ", ChargingAuthStatus);
    appendInput(text, " 'CurrentLimit': ", CurrentLimit);
    appendInput(text, " 'FreeCharging': ", FreeCharging);
    appendInput(text, " 'PilotState': ", PilotState);
    appendInput(text, " 'LockedByError': ", LockedByError);
    appendInput(text, " 'VehicleSession': ", VehicleSession);
    appendInput(text, " 'AuthorizedSession': ", AuthorizedSession);
    if (TimeToAuthorizeExpired)
        text += " 'TimeToAuthorizeExpired': 1";
    if (PresentValues)
        text += " 'PresentValues': 1";
    if (StoredSessionWaitOver)
        text += " 'StoredSessionWaitOver': 1";
    if (FirstReadsDone)
        text += " 'FirstReadsDone': 1";
    if (AuthorisationWithdrawn)
        text += " 'AuthorisationWithdrawn': 1";
    return text + " }";
}

}  // namespace morvend::fsm
