/*
 * common.h - utilities every vigild module uses: the trace line, the
 * intrusive doubly linked list, the word splitter, local time stamps, the
 * root prefix of fixed paths and the rotation of the log file.
 *
 * All functions run on the main thread unless noted; trace_line() is safe on
 * any thread.
 */
#ifndef VIGILD_COMMON_H
#define VIGILD_COMMON_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- trace */

/* 0 "IMPORTANT", 1 "INFO", 2 "DEBUG" (the start value), 3 "TRACE". At 3
 * every trace line goes to standard error, otherwise to the journal. */
extern int debug_level;

/* Name of a debug level ("IMPORTANT" ... "TRACE", " --- " otherwise). */
const char *debug_level_name(int level);

/*
 * Writes one trace line "(%d) [%u] %02d:%02d:%02d %s: %s(%d) <message>":
 * level, kernel thread id, UTC time of day, source file, function, line.
 * `file` is shown as given when it is a relative path that does not start
 * with "." (the daemon's sources, named by the build: "builtin/load.c"),
 * else by its base name (so a tree below a folder named "src" changes
 * nothing). The line is cut at
 * 1022 characters. Journal priority: 5 for level 0, 6 for 1, 7 otherwise.
 * Every line is written; levels are not filtered. Thread-safe.
 */
void trace_line(int level, const char *file, const char *func, int line,
                const char *format, ...) __attribute__((format(printf, 5, 6)));

/* The build names each source of the daemon by its path below src/
 * (VIGILD_SOURCE_FILE), whatever path the compiler was given; other files
 * (tests) are named by __FILE__. */
#ifdef VIGILD_SOURCE_FILE
#define TRACE_FILE VIGILD_SOURCE_FILE
#else
#define TRACE_FILE __FILE__
#endif

#define TRACE(level, ...) trace_line((level), TRACE_FILE, __func__, __LINE__, __VA_ARGS__)

/* Seam for tests: receives each finished line instead of standard error or
 * the journal (priority as above, file already shortened). NULL restores the
 * default destinations. */
typedef void (*trace_sink_fn)(int priority, const char *file, int line,
                              const char *func, const char *text);
void trace_set_sink(trace_sink_fn sink);

/* ---------------------------------------------------------------- lists */

/* Element of an intrusive doubly linked list. A list is reached through a
 * head element without payload; `data` is owned by the list's user. */
typedef struct d_list {
    struct d_list *next;
    struct d_list *prev;
    int id;        /* 1, 2, 3 ... in creation order; static heads carry -2 */
    void *data;
} d_list;

/* A new unlinked element without payload, or NULL without memory. */
d_list *d_list_create(void);
/* Frees `element` (not its payload); NULL is fine. Returns 0. */
int d_list_delete(d_list *element);
/* Links `element` directly after `after`; returns `element` (NULL when
 * either is NULL, and then nothing changes). */
d_list *d_list_add(d_list *after, d_list *element);
/* Unlinks `element`, joining its neighbours; returns it. */
d_list *d_list_remove(d_list *element);
/* First element from `start` on (inclusive) whose payload is not NULL and
 * for which compare(payload, key) is not 0; NULL when none or when an
 * argument is missing. */
d_list *d_list_search(d_list *start, int (*compare)(const void *data, const void *key),
                      const void *key);

/* ---------------------------------------------------------------- texts */

/*
 * Splits `text` in place at blanks, tabs, carriage returns and line feeds
 * into at most `max` words stored in `words` (room for `max` pointers).
 * When fewer than `max` words are found, the entry after the last word is
 * set to NULL. Returns the number of words.
 */
int str_tokenize(char *text, char **words, int max);

/* Writes the current local time with strftime(format) into `buffer`;
 * returns the current time in seconds, or -1 when the local time cannot be
 * computed or the text does not fit. */
time_t time_string(char *buffer, size_t size, const char *format)
    __attribute__((format(strftime, 3, 0)));

/* True for the log-file names that are not files: "/dev/null", "stderr",
 * "stdout" (any case). */
int is_special_logname(const char *name);

/* --------------------------------------------------------- root prefix */

/*
 * Every fixed path a check reads (/proc, /sys, /dev, /var/lib/evse, the
 * mount points) goes through root_path(). The installed daemon has an empty
 * prefix; only the test build (VIGILD_TEST_BUILD) takes it from the
 * environment variable VIGILD_ROOT or from root_prefix_set(), so fixture
 * directories stand in for the kernel.
 */
const char *root_prefix(void);
/* Prefix + `path` into `buffer`; 0, or -1 (errno ENAMETOOLONG) when it does
 * not fit. */
int root_path(char *buffer, size_t size, const char *path);
/* Test build only (absent from the installed daemon): takes a copy of
 * `prefix`; NULL goes back to the
 * environment. */
void root_prefix_set(const char *prefix);

/* ------------------------------------------------------------- rotation */

/*
 * Rotates the log file `name` into bzip2 generations "<name>.000.bz2" (the
 * newest) ... "<name>.<count-1>.bz2". The log is first compressed into a
 * temporary file beside it; only when that worked are the generations
 * shifted, the temporary file renamed to generation 000 and the log
 * deleted. With `count` 0 the log is deleted. Returns 0 when the log was
 * rotated or deleted (or there was nothing to do), -1 when it stays in
 * place (compression or memory failed) so that the caller may try again.
 */
int file_rotate(const char *name, int count);

/* Compresses `from` into a new file `to` (bzip2, block size 1, work factor
 * 30), synced to disk. 0, or -1 with `to` removed. */
int file_compress(const char *from, const char *to);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_COMMON_H */
