/*
 * parse_json.c - strict JSON tokenizer without arrays.
 */
#include "parse_json.h"

#include <ctype.h>

/* Turns JSON text into a flat array of tokens in one pass, each token holding offsets into the
   text and the index of its parent. json_parse reads the characters and takes a token for each
   opening brace, string or primitive, while toksuper names the token that the next child belongs
   to. A colon moves toksuper to the key just read, a comma moves it back to the object, and a
   closing brace moves it to the closed object's parent. With a NULL array nothing is stored and
   tokens are only counted. json_init must come before the first json_parse. */
void json_init(json_parser *parser, json_token *tokens, unsigned int num_tokens)
{
    parser->pos = 0;
    parser->toknext = 0;
    parser->toksuper = -1;
    parser->tokens = tokens;
    parser->num_tokens = tokens ? num_tokens : 0;
}

json_token *json_alloc_token(json_parser *parser)
{
    if (!parser->tokens || parser->toknext >= parser->num_tokens)
        return NULL;
    json_token *token = &parser->tokens[parser->toknext++];
    token->type = JSON_UNDEFINED;
    /* A start that is set with an end still at -1 marks an open object; close_object and the last
       check of json_parse search for exactly that. */
    token->start = -1;
    token->end = -1;
    token->size = 0;
    token->parent = -1;
    return token;
}

static void json_fill(json_token *token, int type, unsigned int start, unsigned int end, int parent)
{
    token->type = type;
    token->start = (int)start;
    token->end = (int)end;
    token->size = 0;
    token->parent = parent;
}

static int is_delimiter(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ':' || c == ']' ||
           c == '}';
}

/* Reads up to the next delimiter without checking the spelling of the word. The delimiter has to
   be there: "12" alone gives JSON_ERROR_PART because more digits could follow, while "12 " gives a
   token from 0 to 2. */
static int parse_primitive(json_parser *parser, const char *text, size_t length)
{
    const unsigned int start = parser->pos;
    for (; parser->pos < length && text[parser->pos] != '\0'; parser->pos++) {
        const unsigned char c = (unsigned char)text[parser->pos];
        if (is_delimiter((char)c))
            break;
        /* The cast to unsigned char makes bytes above 127 fail here too, whether or not plain char
           is signed. */
        if (c < 32 || c >= 127) {
            /* Going back to the first character lets a later call on the same parser read the
               whole value again. */
            parser->pos = start;
            return JSON_ERROR_INVAL;
        }
    }
    if (parser->pos >= length || text[parser->pos] == '\0') {
        parser->pos = start;
        return JSON_ERROR_PART;
    }
    if (parser->tokens) {
        json_token *token = json_alloc_token(parser);
        if (!token) {
            parser->pos = start;
            return JSON_ERROR_NOMEM;
        }
        json_fill(token, JSON_PRIMITIVE, start, parser->pos, parser->toksuper);
    }
    parser->pos--; /* the delimiter is read as the next step */
    return 0;
}

/* Checks an escape sequence at pos (just after the backslash); leaves pos
 * on its last character. */
static int parse_escape(json_parser *parser, const char *text, size_t length)
{
    switch (text[parser->pos]) {
    case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        return 0;
    case 'u':
        parser->pos++;
        /* Text that ends before the fourth digit is no error here; parse_string then runs out of
           text and returns JSON_ERROR_PART. */
        for (int i = 0; i < 4 && parser->pos < length && text[parser->pos] != '\0'; ++i) {
            if (!isxdigit((unsigned char)text[parser->pos]))
                return JSON_ERROR_INVAL;
            parser->pos++;
        }
        parser->pos--;
        return 0;
    default:
        return JSON_ERROR_INVAL;
    }
}

/* Leaves pos on the closing quote, which the loop of json_parse then steps over. Escapes are
   checked but not decoded, so the token covers the raw text. */
static int parse_string(json_parser *parser, const char *text, size_t length)
{
    const unsigned int start = parser->pos;
    parser->pos++;
    for (; parser->pos < length && text[parser->pos] != '\0'; parser->pos++) {
        const char c = text[parser->pos];
        if (c == '"') {
            if (parser->tokens) {
                json_token *token = json_alloc_token(parser);
                if (!token) {
                    parser->pos = start;
                    return JSON_ERROR_NOMEM;
                }
                /* The offsets leave out both quotes: in {"ab":1} the opening quote is at 1, so the
                   token runs from 2 to 4. An empty string has start equal to end. */
                json_fill(token, JSON_STRING, start + 1, parser->pos, parser->toksuper);
            }
            return 0;
        }
        if (c == '\\') {
            if (parser->pos + 1 >= length || text[parser->pos + 1] == '\0')
                break; /* the text ends inside the escape */
            parser->pos++;
            const int result = parse_escape(parser, text, length);
            if (result != 0) {
                parser->pos = start;
                return result;
            }
        }
    }
    parser->pos = start;
    return JSON_ERROR_PART;
}

/* NULL at the top level and also when only counting, so callers then skip their size updates and
   nesting checks. */
static json_token *super_token(json_parser *parser)
{
    return parser->tokens && parser->toksuper != -1 ? &parser->tokens[parser->toksuper] : NULL;
}

static int open_object(json_parser *parser)
{
    /* Without an array there is nothing to link, and json_parse has already counted the object. */
    if (!parser->tokens)
        return 0;
    json_token *token = json_alloc_token(parser);
    if (!token)
        return JSON_ERROR_NOMEM;
    json_token *super = super_token(parser);
    if (super) {
        /* toksuper still names an object only when no key and colon came before this brace. */
        if (super->type == JSON_OBJECT)
            return JSON_ERROR_INVAL; /* an object cannot be a key */
        super->size++;
        token->parent = parser->toksuper;
    }
    token->type = JSON_OBJECT;
    token->start = (int)parser->pos;
    parser->toksuper = (int)parser->toknext - 1;
    return 0;
}

/* Climbs the parent links from the newest token to the nearest open object. In {"a":1} it goes
   from the primitive to its key and on to the object, whose end becomes 7, one past the brace at
   6. */
static int close_object(json_parser *parser)
{
    if (!parser->tokens)
        return 0;
    if (parser->toknext < 1)
        return JSON_ERROR_INVAL;
    json_token *token = &parser->tokens[parser->toknext - 1];
    for (;;) {
        if (token->start != -1 && token->end == -1) {
            if (token->type != JSON_OBJECT)
                return JSON_ERROR_INVAL;
            token->end = (int)parser->pos + 1;
            /* For a nested object this is the key that holds it, so a following comma can climb
               from there to the outer object. */
            parser->toksuper = token->parent;
            return 0;
        }
        /* Reached when no open object is left: the second brace of {}} fails here, as the first
           one set toksuper to -1. */
        if (token->parent == -1) {
            if (token->type != JSON_OBJECT || parser->toksuper == -1)
                return JSON_ERROR_INVAL;
            return 0;
        }
        token = &parser->tokens[token->parent];
    }
}

int json_parse(json_parser *parser, const char *text, size_t length)
{
    /* Starting from toknext keeps the tokens of an earlier call in the count when parsing goes on
       with the same parser. */
    int count = (int)parser->toknext;
    int result = 0;
    for (; parser->pos < length && text[parser->pos] != '\0'; parser->pos++) {
        const char c = text[parser->pos];
        json_token *super;
        switch (c) {
        case '{':
            count++;
            result = open_object(parser);
            break;
        case '}':
            result = close_object(parser);
            break;
        case '"':
            result = parse_string(parser, text, length);
            if (result == 0) {
                count++;
                /* A key counts towards its object and a value towards its key, depending on where
                   toksuper points. */
                if ((super = super_token(parser)) != NULL)
                    super->size++;
            }
            break;
        case '\t': case '\r': case '\n': case ' ':
            break;
        case ':':
            /* The newest token is the key just read. When only counting, toknext stays 0 and
               toksuper stays -1. */
            parser->toksuper = (int)parser->toknext - 1;
            break;
        case ',':
            super = super_token(parser);
            /* After a value toksuper is still its key, so the key's parent is the object that
               takes the next key. */
            if (super && super->type != JSON_OBJECT)
                parser->toksuper = super->parent;
            break;
        case '+': case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6':
        case '7': case '8': case '9': case 'F': case 'N': case 'T': case 'f': case 'n': case 't':
            super = super_token(parser);
            /* A primitive can be neither a key, as in {1:2}, nor a second value of the same key,
               as in {"a":1 2}. */
            if (super && (super->type == JSON_OBJECT || (super->type == JSON_STRING && super->size != 0)))
                return JSON_ERROR_INVAL;
            result = parse_primitive(parser, text, length);
            if (result == 0) {
                count++;
                if ((super = super_token(parser)) != NULL)
                    super->size++;
            }
            break;
        /* Square brackets end up here, which is how arrays are refused. */
        default:
            return JSON_ERROR_INVAL;
        }
        if (result < 0)
            return result;
    }
    /* An object still open at the end of the text means that its closing brace has not come yet. */
    if (parser->tokens)
        for (int i = (int)parser->toknext - 1; i >= 0; i--)
            if (parser->tokens[i].start != -1 && parser->tokens[i].end == -1)
                return JSON_ERROR_PART;
    return count;
}
