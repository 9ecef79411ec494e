#pragma once

#include "tessard/src/configuring/Configurator.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace Charging {

// The charging configuration ("corvane.conf" in the state directory, with
// its default file in the defaults directory): every key present in either
// file is stored as it is given, only its type is checked. Nothing is read
// at start.
class Configurator : public configuring::Configurator {
public:
    explicit Configurator(const std::string& path, const configuring::FileStoreSettings& settings = {});
    ~Configurator() override;

    // Appends a callable that runs after every accepted SetConfiguration.
    void addCallback(std::function<void()> callback);

protected:
    void loadConfiguration() override {}
    void setUIntValue(const std::string&, std::uint32_t) override {}
    void setIntValue(const std::string&, std::int32_t) override {}
    void setDoubleValue(const std::string&, double) override {}
    void setBoolValue(const std::string&, bool) override {}
    void setStringValue(const std::string&, const std::string&) override {}
    void configurationUpdated() override;

private:
    std::mutex mutex_;  // guards callbacks_
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace Charging
