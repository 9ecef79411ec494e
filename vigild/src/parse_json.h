/*
 * parse_json.h - a small strict JSON tokenizer: objects, strings and
 * primitives (no arrays). Tokens are offsets into the caller's text; nothing
 * is copied or allocated. Used for the Wi-Fi configuration file.
 */
#ifndef VIGILD_PARSE_JSON_H
#define VIGILD_PARSE_JSON_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    JSON_UNDEFINED = 0,
    JSON_OBJECT = 1,
    JSON_STRING = 2,
    JSON_PRIMITIVE = 4,
} json_type;

/* Results of json_parse() below 0. */
#define JSON_ERROR_NOMEM (-1) /* the token array is too small */
#define JSON_ERROR_INVAL (-2) /* invalid character */
#define JSON_ERROR_PART (-3)  /* the text ends too early */

typedef struct {
    int type;   /* json_type */
    int start;  /* offset of the first character (after the quote of a string), -1 unset */
    int end;    /* offset one past the last character (at the closing quote), -1 unset */
    int size;   /* direct children: keys of an object, the value of a key */
    int parent; /* index of the parent token, -1 for none */
} json_token;

typedef struct {
    unsigned int pos;        /* offset of the character being read */
    unsigned int toknext;    /* index of the next free token */
    int toksuper;            /* current parent token, -1 for none */
    json_token *tokens;      /* the caller's array, or NULL to count only */
    unsigned int num_tokens; /* its length */
} json_parser;

void json_init(json_parser *parser, json_token *tokens, unsigned int num_tokens);

/* The next free token, reset; NULL when all are in use. */
json_token *json_alloc_token(json_parser *parser);

/*
 * Tokenizes `text` (at most `length` bytes, ending early at a NUL). Returns
 * the number of tokens (the parser's toknext at the end), or
 * JSON_ERROR_NOMEM, JSON_ERROR_INVAL or JSON_ERROR_PART. After an error the
 * tokens so far stay in the array and `pos` tells where reading stopped.
 */
int json_parse(json_parser *parser, const char *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_PARSE_JSON_H */
