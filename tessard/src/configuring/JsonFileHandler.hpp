#pragma once

#include "tessard/src/extensions/Stoppable.hpp"

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace extensions {

// Where a JSON configuration lives and how long changes gather before they
// are written.
struct JsonFileHandlerConfiguration {
    std::string path;                  // the configuration file
    std::int32_t storeInterval = 30000;  // ms from the first change left to the writer to its write
    std::string defaultPath;           // read-only default file; empty: none

    // `path` with the default file "<defaultsDirectory>/<file name of path>"
    // when that file exists. Throws std::invalid_argument "configuration
    // file path is empty".
    static JsonFileHandlerConfiguration forPath(const std::string& path, std::int32_t storeInterval,
                                                const std::string& defaultsDirectory = "/etc/default/");
};

// Holds a configuration document read from its file and a read-only default
// document, and writes the configuration document back. A change that a
// caller is told about is written at once on the caller's thread (save());
// what the handler changes by itself (entries it adds while loading) is
// written by a writer thread of its own, storeInterval ms after the first
// change that is not yet saved (changes made meanwhile go out in the same
// write).
//
// Writes are atomic (temporary file, fsync, rename) and one at a time, each
// of the document as it is then. A write that fails is logged and keeps the
// change pending, so the writer tries it again one interval later. Stopping
// (destruction) saves a pending change at once.
//
// A configuration file that exists but cannot be read or does not hold a
// JSON array is logged as an error and moved aside to "<path>.broken"
// before anything could overwrite it; the document then starts empty. When
// it cannot be moved aside, this handler never writes the file.
//
// Threads: the documents are guarded by one mutex; derived classes reach
// them only through withDocuments(). The writer thread serialises a copy.
class JsonFileHandler : public Stoppable {
public:
    // The key is neither in the configuration nor in the default document.
    class KeyNotFound : public std::exception {
    public:
        const char* what() const noexcept override;
    };
    // An entry's type letter is none of b, d, i, s, u.
    class UnknownType : public std::exception {
    public:
        explicit UnknownType(char letter);
        const char* what() const noexcept override;

    private:
        std::string message_;
    };

    // Starts the writer thread; reads no file (see load()).
    explicit JsonFileHandler(JsonFileHandlerConfiguration configuration);
    // Stops the writer, which saves a pending change first, and joins it.
    ~JsonFileHandler() override;

    JsonFileHandler(const JsonFileHandler&) = delete;
    JsonFileHandler& operator=(const JsonFileHandler&) = delete;

    const std::string& path() const { return configuration_.path; }
    const std::string& defaultPath() const { return configuration_.defaultPath; }

protected:
    struct Documents {
        Json::Value content;         // the configuration document (null: empty)
        Json::Value defaultContent;  // the default document, never written
        bool modified = false;       // content holds a change not yet in the file
    };

    // Reads the default file, then the configuration file.
    void load();

    // Writes the content now, when it holds a change not yet written.
    // Returns an empty string when the file holds the content afterwards,
    // else the reason (the change then stays pending for the writer).
    std::string save();

    // Runs `access` with the documents under their lock and returns its
    // result; a `modified` flag set by it wakes the writer. `access` must
    // not call back into this object.
    template <typename Access>
    auto withDocuments(Access&& access)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        struct Wake {
            std::condition_variable& changed;
            const bool& modified;
            ~Wake()
            {
                if (modified)
                    changed.notify_all();
            }
        } wake{changed_, documents_.modified};
        return access(documents_);
    }

private:
    void storeLoop();
    // Writes the content when it holds a change; a failed write leaves the
    // change pending. Returns the failure as save() does.
    std::string storePending();
    // Parses `file` into `document`; false when it exists but is not usable.
    bool readFile(const std::string& file, Json::Value& document, std::string& error) const;

    const JsonFileHandlerConfiguration configuration_;
    std::mutex writeMutex_;  // held for a whole write: one at a time, the last one of the newest content
    std::mutex mutex_;  // guards documents_ and writable_; taken after writeMutex_
    std::condition_variable changed_;  // documents_.modified was set, or a stop was requested
    Documents documents_;
    bool writable_ = true;  // false while a broken file could not be moved aside
    std::thread writerThread_;  // runs storeLoop(); last member, started last
};

}  // namespace extensions
