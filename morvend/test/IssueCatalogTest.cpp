/*
 * Writes small JSON files into a temporary directory, loads them through IssueCatalog and checks
 * the records, the defaults and the result of load(). A record can be read only after load() has
 * filled the catalogue, so each case constructs, loads and then looks up by id. The last test
 * needs no catalogue: it checks the free functions that turn kinds and OCPP codes into names and
 * back.
 */
#include "LogRecorder.hpp"
#include "TempDirectory.hpp"
#include "issues/IssueCatalog.hpp"

#include <gtest/gtest.h>

using morvend::issues::IssueCatalog;

TEST(IssueCatalog, ReadsEveryMemberAsTextWithItsDefault)
{
    testtools::TempDirectory dir;
    // The vendor id is a JSON number here and must come back as the text "7"; the member "extra",
    // which the catalogue has no field for, must not make the load fail.
    IssueCatalog catalog(dir.write("map.json", R"([
        {"manufacturer_id": "PB02", "type": "Error", "short_info": "RCD", "vendor_id": 7,
         "vendor_error_code": "0x02", "description": "opened", "ocpp_error_code": "GroundFailure", "extra": 1},
        {"manufacturer_id": "PB03"},
        {"manufacturer_id": "PB04", "type": "error", "ocpp_error_code": "groundfailure"},
        {"manufacturer_id": "PB05", "type": "Warning", "ocpp_error_code": "WeakSignal"}
    ])"));
    ASSERT_TRUE(catalog.load());
    EXPECT_EQ(catalog.size(), 4u);

    const auto& full = catalog.getRecord("PB02");
    EXPECT_EQ(full.type, morvend::issues::Error);
    EXPECT_EQ(full.shortInfo, "RCD");
    EXPECT_EQ(full.vendorId, "7");
    EXPECT_EQ(full.vendorErrorCode, "0x02");
    EXPECT_EQ(full.description, "opened");
    EXPECT_EQ(full.ocppErrorCode, 3u);

    // Absent kind and code: Ok and OtherError; names are matched exactly.
    for (const char* id : {"PB03", "PB04"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(catalog.getRecord(id).type, morvend::issues::Ok);
        EXPECT_EQ(catalog.getRecord(id).ocppErrorCode, 0u);
        EXPECT_EQ(catalog.getRecord(id).shortInfo, "");
    }
    EXPECT_EQ(catalog.getRecord("PB05").type, morvend::issues::Warning);
    EXPECT_EQ(catalog.getRecord("PB05").ocppErrorCode, 15u);
    // An id that is not in the file throws instead of yielding a record of defaults, so callers
    // must be ready for the exception.
    EXPECT_THROW(catalog.getRecord("PB99"), std::out_of_range);
}

TEST(IssueCatalog, KeepsTheFirstEntryOfAnIdAndSkipsEntriesWithoutId)
{
    testtools::TempDirectory dir;
    // The top level may be an object whose member values are the entries.
    IssueCatalog catalog(dir.write("map.json", R"({
        "a": {"manufacturer_id": "CB01", "short_info": "first"},
        "b": {"manufacturer_id": "CB01", "short_info": "second"},
        "c": {"short_info": "no id"},
        "d": {"manufacturer_id": "", "short_info": "empty id"}
    })"));
    ASSERT_TRUE(catalog.load());
    // Of four entries one remains: "b" repeats the id of "a", "c" has no id and "d" has an empty
    // one.
    EXPECT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog.getRecord("CB01").shortInfo, "first");
}

TEST(IssueCatalog, LoadsNothingFromAnEmptyBrokenOrMissingFile)
{
    testtools::TempDirectory dir;
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool logged;
    } cases[] = {
        {"empty array", "[]", false},
        {"not JSON", "[{\"manufacturer_id\": ", true},
        {"missing", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case keeps the message of one case out of the count of the next.
        LogRecorder log;
        const std::string path = c.content ? dir.write("map.json", c.content) : dir.path("none.json");
        IssueCatalog catalog(path);
        // An empty array also makes load() return false, but without an error record, since the
        // file itself was readable.
        EXPECT_FALSE(catalog.load());
        EXPECT_EQ(catalog.size(), 0u);
        EXPECT_EQ(log.countContaining("Failed to load error mapping file '" + path + "'"), c.logged ? 1u : 0u);
    }
}

TEST(IssueCatalog, NamesKindsAndOcppCodesBothWays)
{
    using namespace morvend::issues;
    EXPECT_STREQ(issueTypeName(0), "Ok");
    EXPECT_STREQ(issueTypeName(2), "Error");
    EXPECT_STREQ(issueTypeName(3), "UNKNOWN");
    EXPECT_EQ(issueTypeFromName("Warning"), 1u);
    // The fallbacks do not mirror each other: 3 becomes "UNKNOWN", but "UNKNOWN" becomes 0, the
    // value of Ok.
    EXPECT_EQ(issueTypeFromName("UNKNOWN"), 0u);
    for (std::uint32_t code = 0; code < 16; ++code)
        EXPECT_EQ(ocppErrorCodeFromName(ocppErrorCodeName(code)), code) << code;
    EXPECT_STREQ(ocppErrorCodeName(7), "ConnectorLockFailure");
    EXPECT_STREQ(ocppErrorCodeName(16), "UNKNOWN");
    // An unknown name gives 0, the same value as OtherError, so the result alone does not tell the
    // two apart.
    EXPECT_EQ(ocppErrorCodeFromName("Overvoltage"), 0u);
}
