/*
 * parse_ini.c - the INI parser: a thin layer over Debian's inih.
 */
#include "parse_ini.h"

#include <ini.h>

/* inih's reader with fgets' own types. */
static char *read_line(char *buffer, int size, void *stream)
{
    return fgets(buffer, size, (FILE *)stream);
}

int parse_ini_stream(FILE *stream, parse_ini_handler handler, void *user)
{
    if (!stream || !handler)
        return -1;
    return ini_parse_stream(read_line, stream, handler, user);
}
