/*
 * Turns the slot lists into one JSON text and back. Saving builds the complete text in memory and
 * hands it to the atomic writer; loading parses the whole file first and only then decodes profile
 * by profile. When loading fails, the exception ends up as text in Content, and the raw bytes are
 * copied aside before load returns, so the caller must load before it saves.
 */
#include "lumend/src/profile/ProfilesFile.hpp"

#include "framework/configuration/AtomicFile.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

namespace charging {

namespace {

// Reads the whole of `path` into `bytes`; returns why it could not, or an
// empty text. An empty file is read (as nothing), a directory is not.
std::string readWhole(const std::string& path, std::string& bytes)
{
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file)
        return "cannot read " + path + ": " + std::strerror(errno);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        bytes.append(buffer, n);
    // fread returns 0 at the end of the file and on failure alike; ferror tells them apart. On
    // Linux a directory opens but fails at the first read.
    if (std::ferror(file.get()))
        return "cannot read " + path + ": " + std::strerror(errno);
    return {};
}

}  // namespace

ProfilesFile::ProfilesFile(std::string path) : path_(std::move(path)) {}

std::string ProfilesFile::text(const ProfileSlots& slots)
{
    std::string text = "[";
    bool firstSlot = true;
    for (const auto& slot : slots) {
        if (!firstSlot)
            text += ",";
        firstSlot = false;
        text += "\n\t[";
        bool firstProfile = true;
        for (const auto& profile : slot) {
            if (!firstProfile)
                text += ",";
            firstProfile = false;
            text += "\n";
            // The profile's text must not end in a newline, since a comma or the closing bracket's
            // own newline follows directly. Two empty slots give "[\n\t[\n\t],\n\t[\n\t]\n]\n".
            text += profile.toJson("\t\t");
        }
        text += "\n\t]";
    }
    text += "\n]\n";
    return text;
}

std::string ProfilesFile::save(const ProfileSlots& slots) const
{
    return framework::configuration::writeFileAtomically(path_, text(slots));
}

ProfilesFile::Content ProfilesFile::load(std::size_t slotCount) const
{
    Content content;
    content.slots.resize(slotCount);
    std::error_code statusError;
    // Only a definite "not there" counts as missing. If the check itself fails, reading goes on
    // and its failure is reported as an error.
    if (!std::filesystem::exists(path_, statusError) && !statusError) {
        content.missing = true;
        return content;
    }
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path_, tree);
        std::size_t slot = 0;
        for (const auto& inner : tree) {
            // With slotCount 2 a third array is never decoded, so a bad profile in it causes no
            // error.
            if (slot >= slotCount)
                break;
            for (const auto& element : inner.second)
                content.slots[slot].emplace_back(element.second);
            ++slot;
        }
    } catch (const std::exception& e) {
        content.error = e.what();
        keepCopy(content);
    }
    return content;
}

void ProfilesFile::keepCopy(Content& content) const
{
    std::error_code missing;
    // Without a file there is nothing to copy; keptAs and keepError both stay empty.
    if (!std::filesystem::exists(path_, missing))
        return;
    std::string bytes;
    content.keepError = readWhole(path_, bytes);
    if (!content.keepError.empty())
        return;
    const std::string copy = path_ + ".unreadable";
    const std::string failure = framework::configuration::writeFileAtomically(copy, bytes);
    if (failure.empty())
        content.keptAs = copy;
    else
        content.keepError = "cannot write " + copy + ": " + failure;
}

}  // namespace charging
