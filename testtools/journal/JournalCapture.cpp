#include "JournalCapture.hpp"

#include <kex/logging/Logger.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace testtools {

namespace {

std::mutex storeMutex;  // guards store and active
std::vector<JournalEntry> store;
bool active = false;

__attribute__((format(printf, 5, 6))) int capture(int priority, const char* file, const char* line,
                                                  const char* func, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0u, '\0');
    if (length > 0)
        std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(storeMutex);
    store.push_back({priority, file, line, func, std::move(message)});
    return 0;
}

}  // namespace

JournalCapture::JournalCapture()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    if (active)
        throw std::logic_error("only one JournalCapture at a time");
    active = true;
    store.clear();
    logging::setJournalPrintFunction(&capture);
}

JournalCapture::~JournalCapture()
{
    logging::setJournalPrintFunction(nullptr);
    std::lock_guard<std::mutex> lock(storeMutex);
    store.clear();
    active = false;
}

std::vector<JournalEntry> JournalCapture::entries() const
{
    std::lock_guard<std::mutex> lock(storeMutex);
    return store;
}

std::vector<std::string> JournalCapture::messages(int priority) const
{
    std::vector<std::string> result;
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

void JournalCapture::clear()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    store.clear();
}

}  // namespace testtools
