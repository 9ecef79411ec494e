/*
 * parse_ini.h - the INI parser (Debian's inih) as vigild uses it for the
 * systemd-networkd file of eth0.
 */
#ifndef VIGILD_PARSE_INI_H
#define VIGILD_PARSE_INI_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called for each "name = value" (or "name: value") line with its section;
 * returns non-zero to go on. */
typedef int (*parse_ini_handler)(void *user, const char *section, const char *name, const char *value);

/*
 * Parses the open stream line by line (fgets) and calls `handler` for each
 * entry. Returns 0 when the whole stream was read without error, the number
 * of the first line that could not be parsed (a line without "=" or ":",
 * an unterminated section), or -1 when memory ran out.
 */
int parse_ini_stream(FILE *stream, parse_ini_handler handler, void *user);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_PARSE_INI_H */
