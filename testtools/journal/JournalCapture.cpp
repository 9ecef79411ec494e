/*
 * Diverts the process's journal output into every live JournalCapture. The first capture installs
 * the two sinks and saves what they replace; the last one to go puts it back. Both sinks end in
 * captureRecord(), which formats a record once and hands a copy to each registered capture. The
 * registry has one lock and each capture another for its entries, taken in that order, so records
 * may arrive from several threads while a test reads.
 */
#include "JournalCapture.hpp"

#include "framework/Logger.hpp"

#include <kex/logging/Logger.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace testtools {

namespace {

// The captures alive, and what the first one replaced.
std::mutex registryMutex;  // guards captures and the saved settings
std::vector<JournalCapture*> captures;
// The three saved values are meaningful only while `captures` is not empty; the next first capture
// overwrites them.
framework::JournalSink savedSink = nullptr;
logging::JournalPrintFunction savedKexFunction = nullptr;
int savedThreshold = LOG_INFO;

__attribute__((format(printf, 5, 0))) int captureRecord(int priority, const char* file, const char* line,
                                                        const char* func, const char* format, va_list args)
{
    va_list copy;
    // Measuring the length uses up an argument list, so it works on a copy and leaves `args` for
    // the real formatting. For "%d" with 42 the length is 2, and the second call gets a size of 3
    // to make room for the terminating null. A formatting error gives a negative length and an
    // empty message.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0u, '\0');
    if (length > 0)
        std::vsnprintf(message.data(), message.size() + 1, format, args);

    // Held while the captures are filled: a destructor needs the same lock to take its capture off
    // the list, so none can disappear during the loop.
    std::lock_guard<std::mutex> lock(registryMutex);
    for (JournalCapture* capture : captures)
        capture->add({priority, file ? file : "", line ? line : "", func ? func : "", message});
    return 0;
}

// libkex's journal function takes its arguments as "...".
__attribute__((format(printf, 5, 6))) int captureKexRecord(int priority, const char* file, const char* line,
                                                           const char* func, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    captureRecord(priority, file, line, func, format, args);
    va_end(args);
    return 0;
}

}  // namespace

JournalCapture::JournalCapture()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    // Only the first capture may save the settings; a nested one would save the capturing
    // functions themselves, and the originals would be lost.
    if (captures.empty()) {
        framework::Logger& logger = framework::processLogger();
        savedSink = logger.setJournalSink(&captureRecord);
        savedThreshold = logger.threshold();
        logger.setThreshold(LOG_DEBUG);
        savedKexFunction = logging::setJournalPrintFunction(&captureKexRecord);
    }
    captures.push_back(this);
}

JournalCapture::~JournalCapture()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    // Removal is by address, so captures may end in any order and not only the reverse of their
    // creation.
    captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
    if (captures.empty()) {
        framework::Logger& logger = framework::processLogger();
        logger.setJournalSink(savedSink);
        logger.setThreshold(savedThreshold);
        logging::setJournalPrintFunction(savedKexFunction);
    }
}

void JournalCapture::add(JournalEntry entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<JournalEntry> JournalCapture::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> JournalCapture::messages(int priority) const
{
    std::vector<std::string> result;
    // entries() returns a copy, so the loop runs without the lock and records that arrive
    // meanwhile are not included.
    for (const auto& e : entries())
        if (priority < 0 || e.priority == priority)
            result.push_back(e.message);
    return result;
}

bool JournalCapture::contains(int priority, const std::string& message) const
{
    const auto all = entries();
    return std::any_of(all.begin(), all.end(),
                       [&](const JournalEntry& e) { return e.priority == priority && e.message == message; });
}

std::size_t JournalCapture::count(const std::string& message, int priority) const
{
    const auto all = entries();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const JournalEntry& e) {
        return e.message == message && (priority < 0 || e.priority == priority);
    }));
}

std::size_t JournalCapture::countContaining(const std::string& text) const
{
    const auto all = entries();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const JournalEntry& e) {
        return e.message.find(text) != std::string::npos;
    }));
}

void JournalCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties this capture alone; others alive at the same time keep their entries.
    entries_.clear();
}

std::vector<std::pair<int, std::string>> LogRecorder::records() const
{
    std::vector<std::pair<int, std::string>> result;
    // The messages are moved out of the copy that entries() returned, so the stored entries stay
    // intact and a second call gives them again.
    for (auto& e : entries())
        result.emplace_back(e.priority, std::move(e.message));
    return result;
}

}  // namespace testtools
