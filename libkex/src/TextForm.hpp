#pragma once

// Helpers for the log texts of the records (internal to the library).

#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

namespace Kex {

// Writes "Label: value" lines: numbers as a stream writes them by default
// (C locale), unit values as number, blank, unit, booleans as true/false.
class TextForm {
public:
    TextForm() { out_.imbue(std::locale::classic()); }

    template <typename Value>
    void line(const char* label, const Value& value)
    {
        last(label, value);
        out_ << '\n';
    }

    // A line without the final line feed.
    template <typename Value>
    void last(const char* label, const Value& value)
    {
        out_ << label;
        write(value);
    }

    void raw(const std::string& text) { out_ << text; }

    std::string str() const { return out_.str(); }

private:
    template <typename Value>
    void write(const Value& value)
    {
        if constexpr (std::is_same_v<Value, bool>)
            out_ << (value ? "true" : "false");
        else if constexpr (std::is_enum_v<Value>)
            out_ << static_cast<std::underlying_type_t<Value>>(value);
        else
            out_ << value;
    }

    std::ostringstream out_;
};

// "{a,b,c}": the items of a container (enumerations as numbers, unit values
// in their text form) joined by the separator.
template <typename Container>
std::string listOf(const Container& items, const char* separator = ",")
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << '{';
    const char* between = "";
    for (const auto& item : items) {
        out << between;
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_enum_v<Item>)
            out << static_cast<std::underlying_type_t<Item>>(item);
        else
            out << item;
        between = separator;
    }
    out << '}';
    return out.str();
}

}  // namespace Kex
