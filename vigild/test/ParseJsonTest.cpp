// The strict JSON tokenizer: token kinds, offsets, parents and sizes, and
// the error results for arrays, broken escapes, missing ends and a token
// array that is too small.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "parse_json.h"

namespace {

// Feeds short texts to the tokenizer and checks the flat token array it fills. A successful parse
// returns the number of tokens, and a failed one returns an error code in the same value. Tokens
// refer to the text by offsets and to each other by index, so a value is found through its key.
// Most tests go through one helper that owns the array; the last two also set up the parser
// themselves to reach its limits.
struct Parsed {
    int result;
    std::vector<json_token> tokens;
};

Parsed parse(const std::string& text, unsigned int room = 32)
{
    std::vector<json_token> tokens(room);
    json_parser parser;
    json_init(&parser, tokens.data(), room);
    const int result = json_parse(&parser, text.data(), text.size());
    // Drops the unused rest, so an index past the parsed tokens is not mistaken for a real one.
    tokens.resize(parser.toknext);
    return {result, tokens};
}

// The end offset is exclusive, and for strings both offsets leave out the quotes.
std::string textOf(const std::string& json, const json_token& t)
{
    return json.substr(static_cast<std::size_t>(t.start), static_cast<std::size_t>(t.end - t.start));
}

TEST(ParseJson, TokenizesAnObjectWithAStringValue)
{
    const std::string json = R"({"enabled": "true"})";
    const Parsed p = parse(json);
    ASSERT_EQ(p.result, 3);
    EXPECT_EQ(p.tokens[0].type, JSON_OBJECT);
    EXPECT_EQ(p.tokens[0].start, 0);
    EXPECT_EQ(p.tokens[0].end, 19);
    // An object counts its keys and a key counts its value, so both sizes are 1 here although
    // there are three tokens.
    EXPECT_EQ(p.tokens[0].size, 1);
    EXPECT_EQ(p.tokens[1].type, JSON_STRING);
    EXPECT_EQ(textOf(json, p.tokens[1]), "enabled");
    EXPECT_EQ(p.tokens[1].parent, 0);
    EXPECT_EQ(p.tokens[1].size, 1);
    EXPECT_EQ(p.tokens[2].type, JSON_STRING);
    EXPECT_EQ(textOf(json, p.tokens[2]), "true");
    EXPECT_EQ(p.tokens[2].parent, 1);
}

TEST(ParseJson, GivesPrimitivesTheirKeysAsParents)
{
    const std::string json = R"({"a": 1, "b": true})";
    const Parsed p = parse(json);
    ASSERT_EQ(p.result, 5);
    EXPECT_EQ(p.tokens[0].size, 2);
    EXPECT_EQ(p.tokens[2].type, JSON_PRIMITIVE);
    EXPECT_EQ(textOf(json, p.tokens[2]), "1");
    // The parent is an index into the array: token 2, the number, belongs to the key at 1, and
    // token 4 to the key at 3.
    EXPECT_EQ(p.tokens[2].parent, 1);
    EXPECT_EQ(p.tokens[4].type, JSON_PRIMITIVE);
    EXPECT_EQ(textOf(json, p.tokens[4]), "true");
    EXPECT_EQ(p.tokens[4].parent, 3);
}

// PART means that the text ended too early, INVAL that a character is wrong where it stands. The
// last case needs three tokens and has room for two.
TEST(ParseJson, AnswersMalformedTextWithItsErrorCode)
{
    struct Case {
        const char* name;
        std::string json;
        unsigned int room;
        int result;
    } cases[] = {
        {"arrays are not accepted", R"({"a": [1]})", 32, JSON_ERROR_INVAL},
        {"an object without its end", R"({"a": "x")", 32, JSON_ERROR_PART},
        {"a second closing brace", R"({"a": "x"}})", 32, JSON_ERROR_INVAL},
        {"a backslash and q", R"({"a\q": 1})", 32, JSON_ERROR_INVAL},
        {"a text ending inside a unicode escape", R"({"a\u00)", 32, JSON_ERROR_PART},
        {"a text ending after a backslash", "{\"a\\", 32, JSON_ERROR_PART},
        {"a primitive as a key", R"({1: 2})", 32, JSON_ERROR_INVAL},
        {"a key with two values", R"({"a": 1 2})", 32, JSON_ERROR_INVAL},
        {"an object as a key", R"({{}: 1})", 32, JSON_ERROR_INVAL},
        {"a closing brace first", R"(})", 32, JSON_ERROR_INVAL},
        {"a control character in a primitive", "{\"a\": tr\x01ue}", 32, JSON_ERROR_INVAL},
        {"a text ending inside a primitive", R"({"a": 12)", 32, JSON_ERROR_PART},
        {"too little room for the tokens", R"({"a": "b"})", 2, JSON_ERROR_NOMEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.json, c.room).result, c.result);
    }
}

TEST(ParseJson, AcceptsTheValidEscapes)
{
    const std::string json = R"({"k\u00e9\n\"\\\/": "v\t"})";
    const Parsed p = parse(json);
    ASSERT_EQ(p.result, 3);
    EXPECT_EQ(textOf(json, p.tokens[1]), R"(k\u00e9\n\"\\\/)");
}

TEST(ParseJson, StopsAtTheFirstNulAndCountsWithoutTokens)
{
    const char text[] = "{\"a\": \"b\"}\0garbage";
    // The length is passed explicitly, since a string built from the bare pointer would itself end
    // at the NUL and leave the tokenizer nothing to stop at.
    EXPECT_EQ(parse(std::string(text, sizeof(text) - 1)).result, 3);

    json_parser parser;
    // With a null array the parser just counts, here the object, two keys and two values, so a
    // caller can learn the size it needs.
    json_init(&parser, nullptr, 0);
    const std::string json = R"({"a": "b", "c": 1})";
    EXPECT_EQ(json_parse(&parser, json.data(), json.size()), 5);
}

TEST(ParseJson, AllocatesResetTokensUntilTheArrayIsFull)
{
    json_token tokens[2];
    // Fills the array with a pattern, so the values checked below must have been written by
    // json_alloc_token.
    std::memset(tokens, 0x55, sizeof(tokens));
    json_parser parser;
    json_init(&parser, tokens, 2);
    json_token* first = json_alloc_token(&parser);
    ASSERT_EQ(first, &tokens[0]);
    EXPECT_EQ(first->start, -1);
    EXPECT_EQ(first->end, -1);
    EXPECT_EQ(first->parent, -1);
    EXPECT_EQ(first->size, 0);
    EXPECT_NE(json_alloc_token(&parser), nullptr);
    EXPECT_EQ(json_alloc_token(&parser), nullptr);
}

}  // namespace
