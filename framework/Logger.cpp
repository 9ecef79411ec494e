#include "framework/Logger.hpp"

#include <ctime>
#include <systemd/sd-journal.h>
#include <vector>

namespace morvend {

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

__attribute__((format(printf, 1, 0))) std::string format(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    va_copy(copy, args);
    std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

LoggerSettings morvendLoggerSettings()
{
    LoggerSettings settings;
    settings.codeFile = std::string("CODE_FILE=") + __FILE__;
    settings.codeLine = "CODE_LINE=51";
    settings.function = "morvendLogger";
    settings.console = LoggerSettings::Console::Plain;
    settings.threshold = 7;
    return settings;
}

LoggerSettings gatewardenLoggerSettings(const std::string& codeFile)
{
    LoggerSettings settings;
    settings.codeFile = "CODE_FILE=" + codeFile;
    settings.codeLine = "CODE_LINE=73";
    settings.function = "gatewardenLogger";
    settings.console = LoggerSettings::Console::Timestamped;
    settings.threshold = 7;
    return settings;
}

Logger::Logger(LoggerSettings settings, JournalSink journal, std::FILE* out, std::FILE* err)
    : settings_(std::move(settings)),
      journal_(journal ? journal : &sd_journal_printv_with_location),
      out_(out),
      err_(err),
      threshold_(settings_.threshold)
{
}

void Logger::configure(LoggerSettings settings)
{
    settings_ = std::move(settings);
    threshold_ = settings_.threshold;
}

void Logger::setStreams(std::FILE* out, std::FILE* err)
{
    out_ = out;
    err_ = err;
}

void Logger::setTap(Tap tap)
{
    std::lock_guard<std::mutex> lock(tapMutex_);
    tap_ = std::move(tap);
}

void Logger::log(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(priority, format, args);
    va_end(args);
}

void Logger::vlog(int priority, const char* fmt, va_list args)
{
    if (priority > threshold_)
        return;
    {
        std::lock_guard<std::mutex> lock(tapMutex_);
        if (tap_)
            tap_(priority, format(fmt, args));
    }
    va_list copy;
    va_copy(copy, args);
    if (!console_)
        journal_(priority, settings_.codeFile.c_str(), settings_.codeLine.c_str(), settings_.function.c_str(),
                 fmt, copy);
    else if (settings_.console == LoggerSettings::Console::Plain)
        writePlain(priority, fmt, copy);
    else
        writeTimestamped(priority, fmt, copy);
    va_end(copy);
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
    if (localtime_r(&now, &local) == nullptr || std::strftime(time, sizeof time, "%T", &local) == 0)
        time[0] = '\0';
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    std::fprintf(out_, "%s %s %s\n", time, timestampedPrefix(priority), message);
    std::fflush(out_);
}

Logger& processLogger()
{
    static Logger logger(morvendLoggerSettings());
    return logger;
}

void morvendLogger(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    processLogger().vlog(priority, format, args);
    va_end(args);
}

}  // namespace morvend
