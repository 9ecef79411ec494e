/*
 * Keeps a JSON document in memory and its file in step. load() fills the documents, derived
 * classes change them under mutex_ and set modified, and storePending() clears the flag and writes
 * a snapshot. It is reached from save() on the caller's thread and from storeLoop() on the writer
 * thread; whichever comes first does the write and the other finds nothing left to do. writeMutex_
 * is taken before mutex_, and no file is written while mutex_ is held.
 */
#include "tessard/src/configuring/JsonFileHandler.hpp"

#include "framework/configuration/AtomicFile.hpp"

#include "framework/Logger.hpp"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace extensions {

namespace {

std::string styled(const Json::Value& value)
{
    return value.toStyledString();
}

}  // namespace

JsonFileHandlerConfiguration JsonFileHandlerConfiguration::forPath(const std::string& path, std::int32_t storeInterval,
                                                                   const std::string& defaultsDirectory)
{
    if (path.empty())
        throw std::invalid_argument("configuration file path is empty");
    JsonFileHandlerConfiguration configuration{path, storeInterval, {}};
    // Only the file name counts: "/var/lib/a/corvane.conf" with "/etc/default/" gives
    // "/etc/default/corvane.conf". A path ending in a slash has no file name and gets no default.
    const std::filesystem::path name = std::filesystem::path(path).filename();
    if (!name.empty() && !defaultsDirectory.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(defaultsDirectory) / name;
        std::error_code error;
        if (std::filesystem::exists(candidate, error))
            configuration.defaultPath = candidate.string();
    }
    return configuration;
}

const char* JsonFileHandler::KeyNotFound::what() const noexcept
{
    return "Key not found in file";
}

JsonFileHandler::UnknownType::UnknownType(char letter) : message_("Type unknown ")
{
    if (letter != '\0')
        message_ += letter;
}

const char* JsonFileHandler::UnknownType::what() const noexcept
{
    return message_.c_str();
}

JsonFileHandler::JsonFileHandler(JsonFileHandlerConfiguration configuration)
    : configuration_(std::move(configuration))
{
    setStopNotifier([this] {
        // Without the lock, a notification between storeLoop() testing its condition and going to
        // sleep would be lost, and the join in the destructor would hang.
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    });
    writerThread_ = std::thread([this] { storeLoop(); });
}

JsonFileHandler::~JsonFileHandler()
{
    stop();
    writerThread_.join();
}

void JsonFileHandler::load()
{
    std::string error;
    Json::Value defaults;
    if (!configuration_.defaultPath.empty() && !readFile(configuration_.defaultPath, defaults, error)) {
        WALLBOX_LOG(LOG_ERR, "Default configuration %s ignored: %s", configuration_.defaultPath.c_str(),
                     error.c_str());
        defaults = Json::Value();
    }

    Json::Value content;
    bool writable = true;
    if (!readFile(configuration_.path, content, error)) {
        // Never let the first store replace what the user had with defaults.
        const std::string aside = configuration_.path + ".broken";
        // The rename replaces an earlier ".broken" file.
        if (std::rename(configuration_.path.c_str(), aside.c_str()) == 0) {
            WALLBOX_LOG(LOG_ERR, "Configuration %s is not usable (%s) - moved to %s, starting without it",
                         configuration_.path.c_str(), error.c_str(), aside.c_str());
        } else {
            writable = false;
            WALLBOX_LOG(LOG_ERR, "Configuration %s is not usable (%s) and cannot be moved aside (%s) - it will not be written",
                         configuration_.path.c_str(), error.c_str(), std::strerror(errno));
        }
        content = Json::Value();
    }

    std::lock_guard<std::mutex> lock(mutex_);
    documents_.defaultContent = std::move(defaults);
    documents_.content = std::move(content);
    writable_ = writable;
    WALLBOX_LOG(LOG_DEBUG, "Loaded json: %s", styled(documents_.content).c_str());
}

bool JsonFileHandler::readFile(const std::string& file, Json::Value& document, std::string& error) const
{
    WALLBOX_LOG(LOG_DEBUG, "Trying to load json content from file: %s", file.c_str());
    std::error_code missing;
    // Only a file known to be absent counts as missing. If the check itself fails, for example for
    // lack of permission, the open is still tried, and its failure is reported with that reason.
    if (!std::filesystem::exists(file, missing) && !missing)
        return true;  // a missing file is an empty document
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = missing ? missing.message() : "cannot be opened";
        return false;
    }
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    if (data.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;  // empty, as a crash during an in-place write leaves it
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(data.data(), data.data() + data.size(), &parsed, &errors)) {
        // The reader's text spans lines; the journal gets one.
        for (char& c : errors)
            if (c == '\n')
                c = ' ';
        // Cuts the blanks that trailing line ends have become: "a\nb\n" is now "a b ", its last
        // non-blank is at index 2, and the first 3 characters, "a b", remain.
        error = "not JSON: " + errors.substr(0, errors.find_last_not_of(' ') + 1);
        return false;
    }
    // A bare null passes and counts as an empty document.
    if (!parsed.isNull() && !parsed.isArray()) {
        error = "not a JSON array of entries";
        return false;
    }
    document = std::move(parsed);
    return true;
}

void JsonFileHandler::storeLoop()
{
    const auto interval = std::chrono::milliseconds(std::max<std::int32_t>(configuration_.storeInterval, 0));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // After a failed write modified is set again, so this returns at once and the wait
            // below spaces the retries.
            changed_.wait(lock, [this] { return documents_.modified || stopRequested(); });
        }
        // Changes made during the interval go out with this write; a stop
        // cuts the interval short.
        if (!stopRequested())
            waitForStopFor(interval);
        storePending();
        // Tested after the write, so a change pending when the stop came is still written; a write
        // that fails then is not repeated.
        if (stopRequested())
            return;
    }
}

std::string JsonFileHandler::save()
{
    return storePending();
}

std::string JsonFileHandler::storePending()
{
    // The snapshot is taken under the write lock, so a write never replaces
    // a newer content that another thread has written already.
    std::lock_guard<std::mutex> writing(writeMutex_);
    Json::Value snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A write under way on another thread has ended by now, as writeMutex_ is held, and would
        // have set modified again had it failed. On a writable file a clear flag thus means that
        // no change is left to write.
        if (!documents_.modified)
            return {};
        if (!writable_) {
            // Cleared although nothing is written, else the writer would log this warning again
            // every interval. The change lives in memory only.
            documents_.modified = false;
            WALLBOX_LOG(LOG_WARNING, "Configuration change not written: %s is kept as it is",
                         configuration_.path.c_str());
            return configuration_.path + " is kept as it is";
        }
        snapshot = documents_.content;
        // Cleared before the write, not after: a change made during the write sets it again and
        // gets a write of its own.
        documents_.modified = false;
    }
    WALLBOX_LOG(LOG_DEBUG, "Trying to store json content to file: %s", configuration_.path.c_str());
    WALLBOX_LOG(LOG_DEBUG, "Storing json: %s", styled(snapshot).c_str());
    const std::string error = framework::configuration::writeFileAtomically(
        configuration_.path, Json::writeString(Json::StreamWriterBuilder(), snapshot));
    if (error.empty())
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    documents_.modified = true;
    // The writer may be asleep when the failure came through save(), so it is woken to try again.
    changed_.notify_all();
    WALLBOX_LOG(LOG_ERR, "Storing configuration failed: %s: %s - the change stays pending",
                 configuration_.path.c_str(), error.c_str());
    return configuration_.path + ": " + error;
}

}  // namespace extensions
