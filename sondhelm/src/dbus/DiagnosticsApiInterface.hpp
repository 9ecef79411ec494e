#pragma once

#include "sondhelm/src/dbus/Interface.hpp"

namespace dbus::sondhelmlink {

// com.kovanta.diagnostics.DiagnosticsApi: TriggerDiagnosticDataUpload(a{sv}),
// GetDiagnosticState() -> i, signal NotifyDiagnosticsStateChange(i).
class DiagnosticsApiInterface : public Interface {
public:
    static constexpr const char* interfaceName = "com.kovanta.diagnostics.DiagnosticsApi";

    explicit DiagnosticsApiInterface(diagnostics::DiagnosticsService& service);

    Glib::VariantContainerBase onMethodCall(const std::string& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
    // No properties: always UnknownProperty.
    Glib::VariantBase onGetProperty(const std::string& propertyName) override;

    // The upload settings of a params dictionary: "fileName", "URI",
    // "startTime", "stopTime" as strings (also object paths or signatures),
    // "retries" and "retryInterval" (ms) as u; keys compare case-sensitively,
    // others are ignored, a later duplicate wins. A value of another type
    // throws Gio::DBus::Error (Failed) naming the key and both types.
    static Kovanta_ChargePlatform::DiagnosticUploadSettings toUploadSettings(const Glib::VariantBase& params);
};

}  // namespace dbus::sondhelmlink
