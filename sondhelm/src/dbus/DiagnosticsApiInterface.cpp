#include "sondhelm/src/dbus/DiagnosticsApiInterface.hpp"

#include <giomm/dbuserror.h>

namespace dbus::sondhelmlink {
namespace {

const char* const members =
    "<method name='TriggerDiagnosticDataUpload'>  <arg type='a{sv}' name='params' direction='in'/></method>"
    "<method name='GetDiagnosticState'>  <arg type='i' name='state' direction='out'/></method>"
    "<signal name='NotifyDiagnosticsStateChange'>  <arg type='i' name='state'/></signal>";

Gio::DBus::Error wrongType(const std::string& key, const Glib::VariantBase& value, const char* expected)
{
    return Gio::DBus::Error(Gio::DBus::Error::FAILED,
                            "value of '" + key + "' has type " + value.get_type_string() + ", expected " + expected);
}

std::string text(const std::string& key, const Glib::VariantBase& value)
{
    const GVariant* v = value.gobj();
    if (!g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_OBJECT_PATH) &&
        !g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_SIGNATURE))
        throw wrongType(key, value, "s");
    return g_variant_get_string(const_cast<GVariant*>(v), nullptr);
}

std::uint32_t number(const std::string& key, const Glib::VariantBase& value)
{
    if (!value.is_of_type(Glib::VariantType("u")))
        throw wrongType(key, value, "u");
    return g_variant_get_uint32(const_cast<GVariant*>(value.gobj()));
}

}  // namespace

DiagnosticsApiInterface::DiagnosticsApiInterface(diagnostics::DiagnosticsService& service)
    : Interface(service, interfaceName, members)
{
}

Kovanta_ChargePlatform::DiagnosticUploadSettings DiagnosticsApiInterface::toUploadSettings(
    const Glib::VariantBase& params)
{
    Kovanta_ChargePlatform::DiagnosticUploadSettings settings;
    if (!params.is_of_type(Glib::VariantType("a{sv}")))
        throw wrongType("params", params, "a{sv}");
    GVariant* dictionary = const_cast<GVariant*>(params.gobj());
    const gsize count = g_variant_n_children(dictionary);
    for (gsize i = 0; i < count; ++i) {
        const char* keyText = nullptr;
        GVariant* boxed = nullptr;
        g_variant_get_child(dictionary, i, "{&sv}", &keyText, &boxed);
        const std::string key = keyText;
        const Glib::VariantBase value(boxed, false);  // takes the reference
        if (key == "fileName")
            settings.fileName = text(key, value);
        else if (key == "URI")
            settings.uri = text(key, value);
        else if (key == "retries")
            settings.retries = number(key, value);
        else if (key == "retryInterval")
            settings.retryInterval = number(key, value);
        else if (key == "startTime")
            settings.startTime = text(key, value);
        else if (key == "stopTime")
            settings.stopTime = text(key, value);
    }
    return settings;
}

Glib::VariantContainerBase DiagnosticsApiInterface::onMethodCall(const std::string& methodName,
                                                                 const Glib::VariantContainerBase& parameters)
{
    if (methodName == "TriggerDiagnosticDataUpload") {
        Glib::VariantBase params;
        parameters.get_child(params, 0);
        service().triggerDiagnosticDataUpload(toUploadSettings(params));
        return Glib::VariantContainerBase();
    }
    if (methodName == "GetDiagnosticState") {
        return Glib::VariantContainerBase::create_tuple(Glib::Variant<gint32>::create(service().getDiagnosticsState()));
    }
    throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD, "method " + methodName + " unknown");
}

Glib::VariantBase DiagnosticsApiInterface::onGetProperty(const std::string& propertyName)
{
    throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_PROPERTY, "property " + propertyName + " unknown");
}

}  // namespace dbus::sondhelmlink
