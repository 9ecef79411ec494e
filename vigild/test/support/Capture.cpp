/*
 * Redirects syslog messages and trace lines into lists in memory and unpacks bzip2 files. The
 * store functions are plain callbacks, so they reach the current list through a file-wide pointer
 * that a capture object sets and its destructor clears. Without such an object they drop what they
 * get. As there is one pointer per kind, two live captures of the same kind would share a list,
 * and the first to go would end both.
 */
#include "support/Capture.hpp"

#include <bzlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common.h"
#include "logger.h"

namespace vigildtest {
namespace {

std::vector<std::pair<int, std::string>>* syslogMessages = nullptr;
std::vector<std::string>* traceLines = nullptr;

void storeSyslog(int priority, const char* message)
{
    if (syslogMessages)
        syslogMessages->emplace_back(priority, message);
}

void storeTrace(int, const char*, int, const char*, const char* text)
{
    if (traceLines)
        traceLines->emplace_back(text);
}

// Routes the trace lines of the whole test process into storeTrace.
const bool quietTraces = [] {
    // Runs during static initialisation, before any capture object is needed.
    trace_set_sink(storeTrace);
    return true;
}();

}  // namespace

SyslogCapture::SyslogCapture()
{
    static std::vector<std::pair<int, std::string>> storage;
    storage.clear();
    syslogMessages = &storage;
    logger_set_syslog(storeSyslog);
}

SyslogCapture::~SyslogCapture()
{
    logger_set_syslog(storeSyslog);  // stays captured: tests never write to the real syslog
    syslogMessages = nullptr;
}

const std::vector<std::pair<int, std::string>>& SyslogCapture::messages() const
{
    return *syslogMessages;
}

void SyslogCapture::clear()
{
    syslogMessages->clear();
}

TraceCapture::TraceCapture()
{
    static std::vector<std::string> storage;
    storage.clear();
    traceLines = &storage;
    (void)quietTraces;
}

TraceCapture::~TraceCapture()
{
    traceLines = nullptr;
}

const std::vector<std::string>& TraceCapture::lines() const
{
    return *traceLines;
}

std::string bunzip(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    int error = BZ_OK;
    BZFILE* bz = BZ2_bzReadOpen(&error, file.get(), 0, 0, nullptr, 0);
    if (error != BZ_OK)
        throw std::runtime_error("not bzip2: " + path);
    std::string content;
    char buffer[4096];
    while (error == BZ_OK) {
        const int n = BZ2_bzRead(&error, bz, buffer, sizeof(buffer));
        // The last block arrives together with BZ_STREAM_END, so it is appended before the loop
        // condition ends the reading.
        if (n > 0)
            content.append(buffer, static_cast<std::size_t>(n));
    }
    // Closing overwrites error, so the status is kept; a truncated file is recognised by it.
    const int result = error;
    BZ2_bzReadClose(&error, bz);
    if (result != BZ_STREAM_END)
        throw std::runtime_error("broken bzip2 stream: " + path);
    return content;
}

}  // namespace vigildtest
