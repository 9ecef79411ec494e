/*
 * Finds members among the direct children of a tree and turns a node's text into a typed value.
 * Each conversion ignores surrounding white space and answers a text it refuses with an empty
 * optional. convertNode makes an exception of that refusal, naming the member and the wanted kind,
 * whereas optionalValue passes it on, so there an unreadable text looks the same as an absent
 * member.
 */
#include "lumend/src/util/TreeValues.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace charging::tree {

namespace {

// A fixed set, unlike std::isspace, whose answer follows the locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Decimal integer of type T: an optional sign ("-" only when T is signed),
// then decimal digits only, within the range of T.
template <typename T>
std::optional<T> toInteger(std::string_view text)
{
    text = trimmed(text);
    bool negative = false;
    // At most one sign is taken off; in "+-5" the second one then fails the digit check.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses a lone sign as well as a fraction, an exponent or an inner blank, as in "1 2".
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t magnitude = 0;
    // A number too large for 64 bits gives an error here instead of wrapping; smaller ones are
    // measured against T's own range below.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(magnitude);
    }
    if constexpr (std::numeric_limits<T>::is_signed) {
        // The negative side reaches one further: for std::int32_t the limit is 2147483648, so
        // "-2147483648" converts and "-2147483649" does not. Working in 64 bits avoids negating
        // the minimum in T, which would overflow.
        const auto limit = static_cast<std::uint64_t>(-static_cast<std::int64_t>(std::numeric_limits<T>::min()));
        if (magnitude > limit)
            return std::nullopt;
        return static_cast<T>(-static_cast<std::int64_t>(magnitude));
    }
    // For an unsigned T every number with a minus sign ends here, even "-0".
    return std::nullopt;
}

}  // namespace

template <>
std::optional<std::int32_t> TextConversion<std::int32_t>::from(std::string_view text)
{
    return toInteger<std::int32_t>(text);
}
template <>
const char* TextConversion<std::int32_t>::kindName()
{
    return "32-bit signed integer";
}

template <>
std::optional<std::uint32_t> TextConversion<std::uint32_t>::from(std::string_view text)
{
    return toInteger<std::uint32_t>(text);
}
template <>
const char* TextConversion<std::uint32_t>::kindName()
{
    return "32-bit unsigned integer";
}

template <>
std::optional<double> TextConversion<double>::from(std::string_view text)
{
    // The decimal form the property tree writes; strtod would also take
    // hexadecimal numbers, "inf" and "nan", which are refused here.
    const std::string copy(trimmed(text));
    if (copy.empty() || copy.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    // strtod leaves errno alone on success, so an older value has to be cleared first.
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // The character check lets "1-2" and "1e" through; the end pointer shows that strtod read only
    // the "1". "1e999" is refused as out of range.
    if (end != copy.c_str() + copy.size() || errno == ERANGE)
        return std::nullopt;
    return value;
}
template <>
const char* TextConversion<double>::kindName()
{
    return "double";
}

template <>
std::optional<bool> TextConversion<bool>::from(std::string_view text)
{
    text = trimmed(text);
    if (text == "1" || text == "true")
        return true;
    if (text == "0" || text == "false")
        return false;
    return std::nullopt;
}
template <>
const char* TextConversion<bool>::kindName()
{
    return "boolean";
}

template <>
std::optional<std::string> TextConversion<std::string>::from(std::string_view text)
{
    text = trimmed(text);
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (isBlank(c))
            return std::nullopt;
    return std::string(text);
}
template <>
const char* TextConversion<std::string>::kindName()
{
    return "word";
}

const ptree* findChild(const ptree& tree, const std::string& name)
{
    // The result points into `tree`, so it is valid only while that child exists.
    for (const auto& [key, child] : tree)
        if (key == name)
            return &child;
    return nullptr;
}

const ptree& requiredChild(const ptree& tree, const std::string& name)
{
    if (const ptree* child = findChild(tree, name))
        return *child;
    // With '\0' as the separator, a name containing dots stays one path element instead of being
    // split.
    throw boost::property_tree::ptree_bad_path("No such node", ptree::path_type(name, '\0'));
}

template <typename T>
T convertNode(const ptree& node, const std::string& what)
{
    if (auto value = TextConversion<T>::from(node.data()))
        return *value;
    throw boost::property_tree::ptree_bad_data("conversion of \"" + what + "\" (\"" + node.data() + "\") to a " +
                                                   TextConversion<T>::kindName() + " failed",
                                               node.data());
}

// The template's body is in this source file, so each T that other files use must be instantiated
// here; another kind would fail to link.
template std::int32_t convertNode<std::int32_t>(const ptree&, const std::string&);
template std::uint32_t convertNode<std::uint32_t>(const ptree&, const std::string&);
template double convertNode<double>(const ptree&, const std::string&);
template bool convertNode<bool>(const ptree&, const std::string&);
template std::string convertNode<std::string>(const ptree&, const std::string&);

}  // namespace charging::tree
