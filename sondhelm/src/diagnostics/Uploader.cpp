/*
 * Runs the uploader program as a child process and reports how it ended as a number. The file
 * check comes first, then the two times are converted, the child is started, its output is read to
 * the end and its exit is waited for. The log shows the target through maskUri and the program's
 * lines through redact. toOrdinal stands apart and only forms counting words such as 2nd.
 */
#include "sondhelm/src/diagnostics/Uploader.hpp"

#include "sondhelm/src/diagnostics/DiagnosticUploadSettings.hpp"

#include "framework/Logger.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <sys/stat.h>

namespace diagnostics {
namespace {

// `line` with every occurrence of `secret` replaced by "***".
std::string redact(std::string line, const std::string& secret)
{
    // An empty secret would match at every position, so the line is returned as it is.
    if (secret.empty())
        return line;
    // The search resumes after the three stars, so a secret that itself consists of stars, such as
    // "*", is not found again in its own mask and the loop ends.
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3))
        line.replace(at, secret.size(), "***");
    return line;
}

}  // namespace

int runUploader(const std::string& program, const std::string& target, const std::string& user,
                const std::string& password, const std::string& startTime, const std::string& stopTime)
{
    struct stat status {};
    // Only a failed stat gives -1; a file that exists but cannot be started throws below and gives
    // -50.
    if (::stat(program.c_str(), &status) != 0) {
        std::cerr << "logfile uploader not found!\n";
        WALLBOX_LOG(3, "logfile uploader %s not found", program.c_str());
        return -1;
    }
    try {
        const std::string start = toUploaderTime(startTime);
        const std::string stop = toUploaderTime(stopTime);
        WALLBOX_LOG(7, "starting uploader process %s with param: \"%s\" \"%s\" \"%s\" \"%s\"", program.c_str(),
                     maskUri(target).c_str(), user.c_str(), start.c_str(), stop.c_str());
        boost::process::ipstream output;
        boost::process::child child(boost::process::exe = program,
                                    boost::process::args = std::vector<std::string>{target, user, password, start,
                                                                                    stop},
                                    boost::process::std_out > output);
        for (std::string line; std::getline(output, line) && !line.empty();)
            WALLBOX_LOG(7, "uploader: %s", redact(line, password).c_str());
        // What follows the first empty line is not logged, but read to the
        // end: a program blocked on a full pipe would never end.
        output.ignore(std::numeric_limits<std::streamsize>::max());
        child.wait();
        return child.exit_code();
    } catch (const std::exception& e) {
        std::cerr << "uploader could not be called\n";
        WALLBOX_LOG(3, "uploader could not be called: %s", e.what());
        return -50;
    }
}

std::string toUploaderTime(const std::string& text)
{
    namespace pt = boost::posix_time;
    pt::ptime time(boost::date_time::not_a_date_time);
    std::istringstream in(text);
    // The locale owns the facet created with new and deletes it, so no delete is needed here.
    in.imbue(std::locale(std::locale::classic(), new pt::time_input_facet("%Y-%m-%dT%H:%M:%S%F")));
    in >> time;
    if (in.fail())
        time = pt::ptime(boost::date_time::not_a_date_time);
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new pt::time_facet("%Y-%m-%d %H:%M:%S")));
    out << time;
    return out.str();
}

std::string toOrdinal(unsigned long long number)
{
    static const char* const suffixes[] = {"th", "st", "nd", "rd"};
    const auto lastTwo = number % 100;
    const auto last = number % 10;
    // The last digit picks the suffix only below 4 and outside 10 to 19: 22 gives index 2, "nd",
    // while 12 gives index 0, "th".
    const auto index = ((lastTwo < 10 || lastTwo >= 20) && last < 4) ? last : 0;
    return std::to_string(number) + suffixes[index];
}

}  // namespace diagnostics
