/*
 * libFuzzer target of the JSON tokenizer: any bytes, any token-array size;
 * the tokenizer must stay inside the text and the array, and the tokens it
 * reports must be consistent.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "parse_json.h"

#define MAX_TOKENS 64

static void check_tokens(const json_parser *parser, const json_token *tokens, size_t size)
{
    if (parser->toknext > MAX_TOKENS || parser->pos > size)
        abort();
    for (unsigned int i = 0; i < parser->toknext; ++i) {
        const json_token *t = &tokens[i];
        if (t->parent >= (int)i || t->parent < -1)
            abort();
        if (t->start < -1 || t->start > (int)size || t->end > (int)size)
            abort();
        if (t->end != -1 && t->end < t->start)
            abort();
    }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    /* The first byte chooses the room for tokens (0 counts only). */
    const unsigned int room = data[0] % (MAX_TOKENS + 1);
    const char *text = (const char *)data + 1;
    const size_t length = size - 1;

    json_token tokens[MAX_TOKENS];
    json_parser parser;
    json_init(&parser, room ? tokens : NULL, room);
    const int result = json_parse(&parser, text, length);
    if (result < -3 || (room && result > (int)room))
        abort();
    if (room)
        check_tokens(&parser, tokens, length);
    return 0;
}
