#pragma once

#include "interfaces/Configuration.hpp"
#include "tessard/src/configuring/JsonFileHandler.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace configuring {

// Where a configurator finds its defaults, and how long the writer waits
// before it writes what setConfiguration has not written (see
// JsonFileHandler).
struct FileStoreSettings {
    std::chrono::milliseconds storeInterval{30000};
    // The default file of "<dir>/x.conf" is "<defaultsDirectory>/x.conf".
    std::string defaultsDirectory = "/etc/default/";
};

// One value of a SetConfiguration, already of its entry's type.
struct Setting {
    std::string key;
    std::variant<bool, double, std::int32_t, std::string, std::uint32_t> value;
};

// A JSON configuration file of typed entries {"key", "type", "value"}
// served as key/value configuration. The type is one letter: "b" bool,
// "d" double, "i" signed 32-bit, "s" string, "u" unsigned 32-bit (only the
// first character of a longer type counts); a null value means "not set".
// Entries missing from the configuration file, or null there, are taken
// from the default file of the same name.
//
// A derived class gives the keys their meaning: its constructor calls
// loadConfiguration(), which reads its keys with loadValue() and applies them
// through its typed hooks; the values of a setConfiguration() reach it
// together through applySettings(), which validates and applies them, and
// reach the file only when it has accepted all of them.
//
// Threads: getConfiguration and setConfiguration may be called from any
// thread; hooks and configurationUpdated run on the caller's thread with no
// lock of this class held.
class Configurator : public extensions::JsonFileHandler, public Configuration {
public:
    // Reads the default and the configuration file of `path` (see
    // JsonFileHandler). Throws std::invalid_argument for an empty path; a
    // missing or broken file does not make it fail.
    explicit Configurator(const std::string& path, const FileStoreSettings& settings = {});
    ~Configurator() override;

    // Keys with a value, as variants of their entry's type. A key without a
    // value, unknown in both files or of an unknown type is logged and left out.
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) override;

    // All or nothing: first every entry is checked (the key must have an
    // entry in one of the files, the variant the entry's type; else
    // InvalidConfiguration naming the key, and UnknownType for an entry of
    // an unknown type letter), then applySettings() takes all values, then
    // they are written to the file (before this returns) and
    // configurationUpdated() runs. A refused value changes nothing: no hook
    // effect, no file entry, no callback. When the file cannot be written
    // the values stay in effect, the write is tried again later, and
    // std::runtime_error "Configuration in effect but not saved: <path>:
    // <reason>" follows configurationUpdated().
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) override;

protected:
    // Takes the values of one setConfiguration() into effect, in key order,
    // all or nothing: it accepts every value, or throws InvalidConfiguration
    // (naming the key) having changed nothing. The keys and types are
    // checked already. The default passes each value to its typed hook; it
    // suits classes whose hooks accept every value of the right type.
    virtual void applySettings(const std::vector<Setting>& settings);

    virtual void loadConfiguration() = 0;
    virtual void setUIntValue(const std::string& key, std::uint32_t value) = 0;
    virtual void setIntValue(const std::string& key, std::int32_t value) = 0;
    virtual void setDoubleValue(const std::string& key, double value) = 0;
    virtual void setBoolValue(const std::string& key, bool value) = 0;
    virtual void setStringValue(const std::string& key, const std::string& value) = 0;
    virtual void configurationUpdated() = 0;

    // Applies the stored value of `key` through the hook of its entry's type
    // letter (hook errors pass on); a null value is skipped. A key in neither
    // file gets a null entry of T's letter. T: std::uint32_t, std::int32_t,
    // double or bool.
    template <typename T>
    void loadValue(const std::string& key);

    // Sets the value of `key` (null for nullopt) with T's letter, creating
    // the entry when needed, and marks the document for saving.
    template <typename T>
    void storeValue(const std::string& key, const std::optional<T>& value);

private:
    // The entry of `key` in the configuration document, completed from or
    // copied from the default document; KeyNotFound when neither has it.
    static Json::Value& findEntry(Documents& documents, const std::string& key);
    void setEntry(const std::string& key, const Json::Value& value, char letter);
    void applyValue(const std::string& key, const Json::Value& value, char letter);
    // The value of `variant` for the entry of `key`; InvalidConfiguration
    // for an unknown key or a value of another type.
    static Setting checkedSetting(Documents& documents, const std::string& key, const Glib::VariantBase& variant);
};

extern template void Configurator::loadValue<std::uint32_t>(const std::string&);
extern template void Configurator::loadValue<std::int32_t>(const std::string&);
extern template void Configurator::loadValue<double>(const std::string&);
extern template void Configurator::loadValue<bool>(const std::string&);
extern template void Configurator::storeValue<std::uint32_t>(const std::string&, const std::optional<std::uint32_t>&);
extern template void Configurator::storeValue<std::int32_t>(const std::string&, const std::optional<std::int32_t>&);
extern template void Configurator::storeValue<double>(const std::string&, const std::optional<double>&);
extern template void Configurator::storeValue<bool>(const std::string&, const std::optional<bool>&);

}  // namespace configuring
