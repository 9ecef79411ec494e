#pragma once

// Reading values from the property trees of lumend's JSON files
// (profiles.json, entrydefinition.json, entries.json).
//
// The JSON reader of boost::property_tree keeps the text of every scalar as
// written: a JSON string gives its content, the number 12 the text "12",
// true the text "true"; objects and arrays have an empty text. So the bare
// number 3 and the string "3" read the same.
//
// A text converts when all of it, apart from white space around it, is one
// value of the wanted kind (TextConversion below). Members are found by their
// exact name (case-sensitive, dots included); of two members with the same
// name the first in the document counts.
//
// Errors are the property tree's own: boost::property_tree::ptree_bad_path
// ("No such node (<name>)") for a missing member and
// boost::property_tree::ptree_bad_data for a text that does not convert.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace charging::tree {

using boost::property_tree::ptree;

// Conversion of one text into T. Specialised for std::int32_t (optional
// sign, decimal digits, in range), std::uint32_t (optional "+", decimal
// digits, in range; no "-"), double (a decimal floating-point number), bool
// ("1", "0", "true", "false") and std::string (one word: not empty, no white
// space inside). White space around the text is ignored; nothing else is.
template <typename T>
struct TextConversion {
    static std::optional<T> from(std::string_view text);
    static const char* kindName();  // e.g. "32-bit unsigned integer"
};

template <> std::optional<std::int32_t> TextConversion<std::int32_t>::from(std::string_view text);
template <> const char* TextConversion<std::int32_t>::kindName();
template <> std::optional<std::uint32_t> TextConversion<std::uint32_t>::from(std::string_view text);
template <> const char* TextConversion<std::uint32_t>::kindName();
template <> std::optional<double> TextConversion<double>::from(std::string_view text);
template <> const char* TextConversion<double>::kindName();
template <> std::optional<bool> TextConversion<bool>::from(std::string_view text);
template <> const char* TextConversion<bool>::kindName();
template <> std::optional<std::string> TextConversion<std::string>::from(std::string_view text);
template <> const char* TextConversion<std::string>::kindName();

// The first child of `tree` named `name`, or nullptr.
const ptree* findChild(const ptree& tree, const std::string& name);

// The first child named `name`; throws ptree_bad_path when there is none.
const ptree& requiredChild(const ptree& tree, const std::string& name);

// The text of `node` converted to T; throws ptree_bad_data naming `what`.
// Instantiated for the five kinds of TextConversion.
template <typename T>
T convertNode(const ptree& node, const std::string& what);

// The member `name` converted to T; throws ptree_bad_path or ptree_bad_data.
template <typename T>
T requiredValue(const ptree& tree, const std::string& name)
{
    return convertNode<T>(requiredChild(tree, name), name);
}

// The member `name` converted to T; empty when it is absent or its text does
// not convert.
template <typename T>
std::optional<T> optionalValue(const ptree& tree, const std::string& name)
{
    const ptree* child = findChild(tree, name);
    return child ? TextConversion<T>::from(child->data()) : std::nullopt;
}

}  // namespace charging::tree
