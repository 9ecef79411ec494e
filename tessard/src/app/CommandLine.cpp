/*
 * Turns the argument vector into a CommandLine value: Boost.Program_options parses it against a
 * table whose defaults come from a default-built Settings, and the results are then copied into
 * result.settings. Numeric options go through Unsigned32 and its validate(), so a bad number fails
 * during parsing, while poll periods are capped by interval() afterwards. A parse failure or a
 * help request returns early, with the settings still at their defaults. logSettings() only reads
 * a finished Settings.
 */
#include "tessard/src/app/CommandLine.hpp"

#include "framework/Logger.hpp"

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

namespace tessard {

namespace {

namespace po = boost::program_options;

// An option value that must be a plain unsigned 32-bit decimal.
struct Unsigned32 {
    // A type of its own rather than a bare std::uint32_t, so that the parser picks validate()
    // below instead of Boost's generic stream conversion.
    std::uint32_t value = 0;
};

// Found by the option parser through argument-dependent lookup.
void validate(boost::any& target, const std::vector<std::string>& values, Unsigned32*, int)
{
    // Throws if the option already has a value: a second --Kex-timeout is refused rather than
    // replacing the first.
    po::validators::check_first_occurrence(target);
    const std::string& text = po::validators::get_single_string(values);
    // Ten characters are enough for 4294967295 and keep std::stoull from overflowing; 4294967296
    // also has ten and is caught by the range check below. Leading zeros count, so 00000000500 is
    // refused.
    const bool digits = !text.empty() && text.size() <= 10 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    const unsigned long long number = digits ? std::stoull(text) : 0;
    if (!digits || number > std::numeric_limits<std::uint32_t>::max())
        throw po::invalid_option_value(text);
    target = Unsigned32{static_cast<std::uint32_t>(number)};
}

// Caps at the signed maximum: 3000000000 becomes 2147483647 instead of turning negative in the
// cast.
std::int32_t interval(std::uint32_t milliseconds)
{
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(milliseconds, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

po::typed_value<Unsigned32>* number(std::uint32_t fallback)
{
    // The default's text is passed along because Unsigned32 has no stream output operator, which
    // Boost would otherwise need to show the default in the help.
    return po::value<Unsigned32>()->default_value(Unsigned32{fallback}, std::to_string(fallback));
}

std::uint32_t numberOf(const po::variables_map& values, const char* name)
{
    // Needs an option declared with number(): its default guarantees an entry once parsing has
    // succeeded, and as<>() throws on a missing entry or another type.
    return values[name].as<Unsigned32>().value;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const argv[])
{
    const Settings defaults;
    po::options_description options("Generic options");
    // clang-format off
    options.add_options()
        ("help,h", "print help message")
        ("uart", po::value<std::string>()->default_value(defaults.uart), "UART device path")
        ("Kex-interval,b", number(defaults.communication.kexInterval), "minimal interval of Kex communication")
        ("Kex-timeout,t", number(defaults.communication.kexReadTimeout), "timeout for waiting of Power Board response")
        ("retry-delay,d", number(defaults.communication.retryInterval), "communication retry delay")
        ("retrying,r", number(defaults.communication.maxRetryNumber), "number of retries when sending Kex commands")
        ("evse_interval,e", number(static_cast<std::uint32_t>(defaults.updates.evseUpdateInterval)),
         "interval of EVSE state updates")
        ("charge_interval,c", number(static_cast<std::uint32_t>(defaults.updates.chargeUpdateInterval)),
         "interval of charge info updates")
        ("config_interval,c", number(static_cast<std::uint32_t>(defaults.updates.configUpdateInterval)),
         "interval of config status updates")
        ("systime_interval,c", number(static_cast<std::uint32_t>(defaults.updates.systemTimeUpdateInterval)),
         "interval of system time updates")
        ("bluetooth,B", po::value<bool>()->default_value(defaults.bluetooth, "0"),
         "expecting bluetooth to be available");
    // clang-format on

    CommandLine result;
    po::variables_map values;
    try {
        // store() runs the validators and fills in the defaults of options that were not given, so
        // the lookups further down find a value for each.
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const std::exception& e) {
        result.action = CommandLine::Action::Refuse;
        result.text = e.what();
        return result;
    }
    // Reached only after a successful parse, so --help together with a malformed number gives
    // Refuse, not Help.
    if (values.count("help") != 0) {
        std::ostringstream help;
        help << options << "\n";
        result.action = CommandLine::Action::Help;
        result.text = help.str();
        return result;
    }
    Settings& s = result.settings;
    s.uart = values["uart"].as<std::string>();
    s.communication.kexInterval = numberOf(values, "Kex-interval");
    s.communication.kexReadTimeout = numberOf(values, "Kex-timeout");
    s.communication.retryInterval = numberOf(values, "retry-delay");
    s.communication.maxRetryNumber = numberOf(values, "retrying");
    s.updates.evseUpdateInterval = interval(numberOf(values, "evse_interval"));
    s.updates.chargeUpdateInterval = interval(numberOf(values, "charge_interval"));
    s.updates.configUpdateInterval = interval(numberOf(values, "config_interval"));
    s.updates.systemTimeUpdateInterval = interval(numberOf(values, "systime_interval"));
    s.bluetooth = values["bluetooth"].as<bool>();
    return result;
}

void logSettings(const Settings& settings)
{
    WALLBOX_LOG(LOG_DEBUG, "UART path: %s", settings.uart.c_str());
    // The casts make each argument match its format specifier, since a 32-bit field need not be as
    // wide as long.
    WALLBOX_LOG(LOG_DEBUG, "Kex interval: %lu", static_cast<unsigned long>(settings.communication.kexInterval));
    WALLBOX_LOG(LOG_DEBUG, "Kex read timeout: %lu", static_cast<unsigned long>(settings.communication.kexReadTimeout));
    WALLBOX_LOG(LOG_DEBUG, "retry interval: %lu", static_cast<unsigned long>(settings.communication.retryInterval));
    WALLBOX_LOG(LOG_DEBUG, "max retry number: %u", static_cast<unsigned>(settings.communication.maxRetryNumber));
    WALLBOX_LOG(LOG_DEBUG, "EVSE update interval: %li", static_cast<long>(settings.updates.evseUpdateInterval));
    WALLBOX_LOG(LOG_DEBUG, "charge update interval: %li", static_cast<long>(settings.updates.chargeUpdateInterval));
    WALLBOX_LOG(LOG_DEBUG, "EVSE system time update interval: %li",
                 static_cast<long>(settings.updates.systemTimeUpdateInterval));
    WALLBOX_LOG(LOG_DEBUG, "Using bluetooth: %d", settings.bluetooth ? 1 : 0);
}

}  // namespace tessard
