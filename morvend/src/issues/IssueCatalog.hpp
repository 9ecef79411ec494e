#pragma once

#include <cstdint>
#include <glibmm/ustring.h>
#include <string>
#include <unordered_map>

namespace morvend::issues {

// Kind of a catalogue entry, the type of the records that State2.Issues.Extension
// publishes.
enum IssueType : std::uint32_t {
    Ok = 0,
    Warning = 1,
    Error = 2,
};

// "Ok", "Warning", "Error"; "UNKNOWN" for any other value.
const char* issueTypeName(std::uint32_t type);
// The value of the first equal name (exact, case-sensitive); 0 (Ok) for any
// other text.
std::uint32_t issueTypeFromName(const std::string& name);

// OCPP 1.6 ChargePointErrorCode in this daemon's numbering: 0 "OtherError",
// 1 "NoError", 2 "EVCommunicationError", 3 "GroundFailure", 4
// "HighTemperature", 5 "InternalError", 6 "LocalListConflict", 7
// "ConnectorLockFailure", 8 "OverCurrentFailure", 9 "OverVoltage", 10
// "PowerMeterFailure", 11 "PowerSwitchFailure", 12 "ReaderFailure", 13
// "ResetFailure", 14 "UnderVoltage", 15 "WeakSignal". "UNKNOWN" outside
// 0..15.
const char* ocppErrorCodeName(std::uint32_t code);
// The code of the first equal name (exact); 0 (OtherError) for any other
// text.
std::uint32_t ocppErrorCodeFromName(const std::string& name);

// One catalogue entry. A default record has empty texts, type Ok and OCPP
// code 0.
struct IssueRecord {
    Glib::ustring id;  // "manufacturer_id": the identifier as publishers send it, e.g. "PB02"
    std::uint32_t type = Ok;
    Glib::ustring shortInfo;
    Glib::ustring vendorId;
    Glib::ustring vendorErrorCode;
    Glib::ustring description;
    std::uint32_t ocppErrorCode = 0;
};

// The read-only issue catalogue (/etc/morvend/Error_Mapping.json on the
// device): a JSON array of entry objects (or an object whose member values
// are the entries), each with the text members "manufacturer_id",
// "short_info", "vendor_id", "vendor_error_code", "description", "type" (a
// kind name, default "Ok") and "ocpp_error_code" (an OCPP name, default
// "OtherError"); numbers and booleans count as their text, other members are
// ignored.
//
// Loaded once before the main loop and only read afterwards: no lock.
class IssueCatalog {
public:
    explicit IssueCatalog(std::string filePath);

    // Reads the file. A missing or unparsable file logs "Failed to load error
    // mapping file '%s': %s" (priority 3) and loads nothing. Entries without
    // an id are skipped; of several entries with one id the first stays.
    // True when the catalogue holds at least one record.
    bool load();

    // The record of `id`; std::out_of_range ("_Map_base::at") when there is
    // none.
    const IssueRecord& getRecord(const Glib::ustring& id) const;

    size_t size() const { return records_.size(); }
    const std::string& filePath() const { return filePath_; }

private:
    std::string filePath_;
    std::unordered_map<std::string, IssueRecord> records_;
};

}  // namespace morvend::issues
