/*
 * Checks a network and turns it into the string pairs for AddNetwork, both steered by one table of
 * security types. checkError() has to pass first, because dictionary() relies on the sectype being
 * in the table.
 */
#include "Network.hpp"

#include <array>
#include <cstring>

namespace airloom {
namespace {

struct SecurityType {
    const char* sectype;
    const char* keyManagement;
    bool pskAlways;  // else only with a pass phrase
};

constexpr std::array<SecurityType, 5> securityTypes{{
    {"None", "NONE", false},
    {"WPA2", "WPA-PSK", true},
    {"WPA3", "SAE", true},
    {"OWE", "OWE", false},
    {"Auto", "NONE WPA-PSK SAE OWE", false},
}};

// The match is exact, so "wpa2" finds nothing.
const SecurityType* findSecurityType(const std::string& sectype)
{
    for (const auto& type : securityTypes) {
        if (sectype == type.sectype)
            return &type;
    }
    return nullptr;
}

constexpr std::size_t maxSsidBytes = 32;
constexpr std::size_t bssidLength = 17;  // 00:11:22:33:44:55

}  // namespace

std::optional<std::string> Network::checkError() const
{
    if (findSecurityType(sectype) == nullptr)
        return std::string("WIFI_CONNECT_FAILED: Invalid sectype.");
    // Bytes count, not characters: an "ü" in UTF-8 takes two.
    if (ssid.size() > maxSsidBytes)
        return std::string("WIFI_CONNECT_FAILED: Invalid SSID.");
    if (!bssid.empty() && bssid.size() != bssidLength)
        return std::string("WIFI_CONNECT_FAILED: Invalid BSSID.");
    return std::nullopt;
}

NetworkDictionary::~NetworkDictionary()
{
    // explicit_bzero() is kept by the optimizer, which may drop a plain memset() on memory about
    // to be freed.
    for (auto& entry : entries_)
        ::explicit_bzero(entry.second.data(), entry.second.size());
}

NetworkDictionary Network::dictionary() const
{
    const SecurityType* type = findSecurityType(sectype);
    NetworkDictionary::Entries entries;
    entries.reserve(5);  // no reallocation leaves a copy of the pass phrase behind
    entries.emplace_back("ssid", ssid);
    entries.emplace_back("key_mgmt", type->keyManagement);
    // WPA2 with an empty pass phrase still sends psk "" and proto; OWE sends both only when there
    // is a pass phrase.
    if (type->pskAlways || !passphrase.empty()) {
        entries.emplace_back("psk", passphrase.unprotectedCopy());
        entries.emplace_back("proto", "RSN");
    }
    if (!bssid.empty())
        entries.emplace_back("bssid", bssid);
    return NetworkDictionary(std::move(entries));
}

}  // namespace airloom
