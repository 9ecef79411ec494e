/*
 * Formats log records and sends each to one destination, a console stream or the journal sink.
 * log() and write() wrap their variadic arguments for vwrite(), which applies the threshold, lets
 * a console form win over the sink, and chooses location fields only for the sink. Sink, console
 * form and threshold are atomics and may change while threads log; the fields and streams are
 * plain members, so they must be set before that.
 */
#include "framework/Logger.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <kex/logging/Logger.hpp>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace framework {

namespace {

const char* plainPrefix(int priority)
{
    switch (priority) {
    case 3: return "ERROR: ";
    case 6: return "INFO:  ";
    case 7: return "DEBUG: ";
    default: return "";
    }
}

const char* timestampedPrefix(int priority)
{
    switch (priority) {
    case 3: return "ERROR: ";
    case 4: return "WARNING:";
    case 6: return "INFO:  ";
    case 7: return "DEBUG: ";
    default: return "";
    }
}

// The file field of a call site, made once per site.
const char* siteFileField(const LogSite& site)
{
    // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
    // sees the finished text behind it.
    const char* field = site.fileField.load(std::memory_order_acquire);
    if (field)
        return field;
    const std::string text = callSiteFileField(site.sourcePath);
    char* made = new char[text.size() + 1];
    std::memcpy(made, text.c_str(), text.size() + 1);
    const char* expected = nullptr;
    // A failed exchange puts the winner's pointer into expected, so the loser frees its own copy
    // and returns the shared one.
    if (site.fileField.compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    delete[] made;  // another thread made it first
    return expected;
}

}  // namespace

JournalFields JournalFields::fixed(std::string codeFile, std::string codeLine, std::string function)
{
    return JournalFields{std::move(codeFile), std::move(codeLine), std::move(function), false};
}

JournalFields JournalFields::callSite()
{
    return JournalFields{{}, {}, {}, true};
}

std::string loggerFileField()
{
    // __FILE__ expands where it is written, so this body must stay in this source; in the header
    // it would name the header.
    return std::string("CODE_FILE=") + __FILE__;
}

JournalFields kexJournalFields()
{
    return JournalFields::fixed(logging::codeFileField, logging::codeLineField, "log");
}

std::string callSiteFileField(const char* sourcePath)
{
    const std::string path = sourcePath ? sourcePath : "";
    std::string::size_type start = std::string::npos;
    // The rightmost folder wins, wherever the tree was checked out: "/home/src/x/test/Foo.cpp"
    // matches at 5 and 11, and gives "CODE_FILE=test/Foo".
    for (const char* folder : {"/src/", "/test/", "/fuzz/"}) {
        const auto at = path.rfind(folder);
        if (at != std::string::npos && (start == std::string::npos || at > start))
            start = at;
    }
    std::string relative;
    if (start != std::string::npos)
        relative = path.substr(start + 1);
    else if (path.compare(0, 4, "src/") == 0)
        relative = path;
    else {
        const auto slash = path.rfind('/');
        relative = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    const auto dot = relative.rfind('.');
    const auto lastSlash = relative.rfind('/');
    // A dot before the last slash belongs to a folder name, so "src/a.b/Makefile" stays whole.
    if (dot != std::string::npos && (lastSlash == std::string::npos || dot > lastSlash))
        relative.erase(dot);
    return "CODE_FILE=" + relative;
}

Logger::Logger(JournalFields fields, JournalSink journal, std::FILE* out, std::FILE* err)
    : fields_(std::move(fields)),
      journal_(journal ? journal : &sd_journal_printv_with_location),
      out_(out),
      err_(err)
{
}

void Logger::setFields(JournalFields fields)
{
    fields_ = std::move(fields);
}

void Logger::setStreams(std::FILE* out, std::FILE* err)
{
    out_ = out;
    err_ = err;
}

JournalSink Logger::setJournalSink(JournalSink journal)
{
    return journal_.exchange(journal ? journal : &sd_journal_printv_with_location);
}

void Logger::log(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(nullptr, nullptr, priority, format, args);
    va_end(args);
}

void Logger::write(const LogSite& site, const char* function, int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(&site, function, priority, format, args);
    va_end(args);
}

void Logger::vwrite(const LogSite* site, const char* function, int priority, const char* format, va_list args)
{
    // Needed although WALLBOX_LOG has already asked, because log() can be called directly. Below,
    // each path consumes args only once, so none needs a copy.
    if (!enabled(priority))
        return;
    switch (console_.load()) {
    case Console::Plain: writePlain(priority, format, args); return;
    case Console::Timestamped: writeTimestamped(priority, format, args); return;
    case Console::Off: break;
    }
    // log() brings no site, so its records take the stored fields under either setting.
    if (fields_.fromCallSite && site)
        journal_.load()(priority, siteFileField(*site), site->lineField, function ? function : "", format, args);
    else
        journal_.load()(priority, fields_.codeFile.c_str(), fields_.codeLine.c_str(), fields_.function.c_str(),
                        format, args);
}

void Logger::writePlain(int priority, const char* format, va_list args)
{
    std::FILE* stream = priority == 3 ? err_ : out_;
    std::fputs(plainPrefix(priority), stream);
    std::vfprintf(stream, format, args);
    std::fputs("\n", stream);
    // Flushed so that a daemon's log file follows it line by line.
    std::fflush(stream);
}

void Logger::writeTimestamped(int priority, const char* format, va_list args)
{
    char time[30] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // strftime leaves the buffer undefined when it returns 0, so it is emptied and the line goes
    // out without a time.
    if (localtime_r(&now, &local) == nullptr || std::strftime(time, sizeof time, "%T", &local) == 0)
        time[0] = '\0';
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    // A single call per line lets the stream's own lock keep records of different threads apart.
    std::fprintf(out_, "%s %s %s\n", time, timestampedPrefix(priority), message);
    std::fflush(out_);
}

int printToStandardError(int priority, const char*, const char*, const char*, const char* format, va_list args)
{
    // The text is formatted twice, first for its length and then into the line, and a va_list is
    // spent after one pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = "<" + std::to_string(priority) + ">";
    const std::size_t prefix = line.size();
    // An empty message or a negative length (a formatting error) leaves the bare prefix. With
    // priority 6 and "ok" the line grows from 3 to 6 characters, the last for the null that
    // vsnprintf writes, and is cut to 5 before the newline.
    if (length > 0) {
        // The whole text, however long (an introspection document of many
        // objects is several kilobytes).
        line.resize(prefix + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&line[prefix], static_cast<std::size_t>(length) + 1, format, args);
        line.resize(prefix + static_cast<std::size_t>(length));
    }
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
        return 0;  // a lost log line changes nothing
    return 0;
}

bool parseLogLevel(const char* text, int& threshold)
{
    if (!text || !*text)
        return false;
    // Only a lone digit counts here: "8" and "10" go on to the names and are refused. threshold is
    // written on success only, and startLogging() relies on that to keep its default.
    if (text[1] == '\0' && text[0] >= '0' && text[0] <= '7') {
        threshold = text[0] - '0';
        return true;
    }
    static const struct {
        const char* name;
        int level;
    } names[] = {
        {"emerg", LOG_EMERG}, {"alert", LOG_ALERT},     {"crit", LOG_CRIT},     {"err", LOG_ERR},
        {"error", LOG_ERR},   {"warning", LOG_WARNING}, {"warn", LOG_WARNING}, {"notice", LOG_NOTICE},
        {"info", LOG_INFO},   {"debug", LOG_DEBUG},
    };
    for (const auto& name : names)
        if (strcasecmp(text, name.name) == 0) {
            threshold = name.level;
            return true;
        }
    return false;
}

bool startLogging(JournalFields fields, const char* outputVariable, Console console)
{
    Logger& logger = processLogger();
    logger.setFields(std::move(fields));
    logger.setConsole(console);
    const char* output = outputVariable ? std::getenv(outputVariable) : nullptr;
    const bool toStandardError = output && std::strcmp(output, "stderr") == 0;
    if (toStandardError)
        logger.setJournalSink(&printToStandardError);
    const char* level = std::getenv("WALLBOX_LOG_LEVEL");
    int threshold = LOG_INFO;
    const bool valid = !level || !*level || parseLogLevel(level, threshold);
    logger.setThreshold(threshold);
    // Comes last so that the warning already uses the chosen fields, console form and sink; the
    // threshold is then info, which lets priority 4 pass.
    if (!valid)
        logger.log(LOG_WARNING, "WALLBOX_LOG_LEVEL \"%s\" is not a log level (a syslog name or 0 to 7): using info",
                   level);
    return toStandardError;
}

}  // namespace framework
