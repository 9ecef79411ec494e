/*
 * Checks the table of meter models: constructing it writes the built-in list to the given path,
 * and lookups are then served from memory. Each test works in a temporary directory of its own, so
 * the file's content and a failed write can be examined without touching other tests. Lookup is by
 * exact name, and a failed write costs the file but not the table.
 */
#include "nmstate/MeterModels.hpp"

#include "JournalCapture.hpp"
#include "TempDirectory.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <syslog.h>

namespace {

using nmstate::EncodeType;
using nmstate::MeterModels;

// Adjacent literals join into one line of JSON with no newline at its end; the comparison is byte
// for byte, so key order and spacing count.
const std::string expectedFile =
    R"([{"name":"Carlo Gavazzi - EM24","L1-L3 start address":12,"L1-L3 encoding type":"uint32 swapped mA"},)"
    R"({"name":"TQ - EM420","L1-L3 start address":12,"L1-L3 encoding type":"uint32 swapped mA"},)"
    R"({"name":"Eastron - SDM630","L1-L3 start address":6,"L1-L3 encoding type":"flat32 A"},)"
    R"({"name":"Siemens - 7KM2200/3220","L1-L3 start address":13,"L1-L3 encoding type":"flat32 A"}])";

TEST(MeterModels, WritesTheBuiltInListByteForByteOverOtherContent)
{
    testtools::TempDirectory dir{"quellan-test"};
    // One foreign entry and a final newline: keeping, merging or appending would each leave a
    // trace in the comparison.
    dir.write("external_meters.json", R"([{"name":"My meter","L1-L3 start address":1}])" "\n");
    MeterModels models(dir.path("external_meters.json"));
    EXPECT_EQ(dir.read("external_meters.json"), expectedFile);
    ASSERT_EQ(models.getModels().size(), 4u);
    EXPECT_EQ(models.getModels()[0].name, "Carlo Gavazzi - EM24");
    EXPECT_EQ(models.getModels()[3].name, "Siemens - 7KM2200/3220");
}

TEST(MeterModels, AnUnwritableDirectoryIsLoggedAndTheTableStillHoldsTheModels)
{
    // A directory that does not exist cannot be written, also not by root.
    testtools::TempDirectory dir{"quellan-test"};
    const std::string path = dir.path("gone/external_meters.json");
    testtools::JournalCapture journal;
    MeterModels models(path);
    // The missing parent directory must not be created on the way.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(models.getModels().size(), 4u);
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches at the start only, so whatever follows the path is left open.
    EXPECT_EQ(errors[0].rfind("Failed to create file: File could not be opened: " + path, 0), 0u) << errors[0];
}

TEST(MeterModels, FindsModelsByTheirExactName)
{
    testtools::TempDirectory dir{"quellan-test"};
    MeterModels models(dir.path("external_meters.json"));
    const auto& sdm = models.getSpec("Eastron - SDM630");
    EXPECT_EQ(sdm.startAddress, 6);
    EXPECT_EQ(sdm.encoding, EncodeType::Float32A);
    EXPECT_EQ(models.getSpec("TQ - EM420").encoding, EncodeType::Uint32SwappedmA);

    // A part of a name, other case, a space before or after, and no name at all.
    for (const char* name : {"SDM630", "eastron - sdm630", " Eastron - SDM630", "Eastron - SDM630 ", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(models.contains(name));
        try {
            models.getSpec(name);
            FAIL() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(e.what(), std::string("No spec found for ") + name);
        }
    }
    EXPECT_TRUE(models.contains("Siemens - 7KM2200/3220"));
}

}  // namespace
