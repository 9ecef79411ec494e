/*
 * common.c - trace line, lists, texts, root prefix, log-file rotation.
 */
#include "common.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

/* Holds helpers for tracing, linked lists, text, the root prefix and log rotation. trace_line()
   builds one text and gives it to the sink if one is set, else to stderr at debug_level 3, else to
   the journal. file_rotate() compresses a log into a temporary file, shifts the numbered archives
   and removes the log only once the new archive has its final name. The list counter and the
   compression buffer are shared without a lock, which is why those parts belong to the main
   thread. */
int debug_level = 2;

/* ---------------------------------------------------------------- trace */

/* Written once by the main thread before any other thread starts (tests
 * set it between cases); read by every tracing thread. */
static trace_sink_fn trace_sink;

void trace_set_sink(trace_sink_fn sink)
{
    trace_sink = sink;
}

const char *debug_level_name(int level)
{
    switch (level) {
    case 0: return "IMPORTANT";
    case 1: return "INFO";
    case 2: return "DEBUG";
    case 3: return "TRACE";
    default: return " --- ";
    }
}

/* The daemon's sources come named by the build ("builtin/load.c", see
 * TRACE); any other file by the base name of its path, absolute or relative
 * to wherever it was compiled. Where the tree lives plays no part. */
static const char *short_file(const char *file)
{
    /* "builtin/load.c" stays whole, while "../src/load.c" becomes "load.c". */
    if (file[0] != '/' && file[0] != '.')
        return file;
    const char *slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

void trace_line(int level, const char *file, const char *func, int line, const char *format, ...)
{
    /* 1022 characters of text, then room for the line feed and the end. */
    char buffer[1024];
    const size_t limit = sizeof(buffer) - 1;
    const char *name = short_file(file);
    const time_t now = time(NULL);
    const long long secs = (long long)now;

    /* The time of day comes straight from the epoch seconds and is therefore UTC: 90061 gives
       01:01:01. */
    int used = snprintf(buffer, limit, "(%d) [%u] %02d:%02d:%02d %s: %s(%d) ", level,
                        (unsigned)syscall(SYS_gettid), (int)(secs / 3600 % 24),
                        (int)(secs / 60 % 60), (int)(secs % 60), name, func, line);
    if (used < 0)
        return;
    /* used is the wanted length and may exceed the buffer; the test keeps the remaining size from
       wrapping around. */
    if ((size_t)used < limit) {
        va_list args;
        va_start(args, format);
        vsnprintf(buffer + used, limit - (size_t)used, format, args);
        va_end(args);
    }

    /* Levels 0 and 1 become the syslog priorities notice and info, the rest debug. */
    const int priority = level == 0 ? 5 : level == 1 ? 6 : 7;
    /* Read once, so the test and the call use the same pointer. */
    trace_sink_fn sink = trace_sink;
    if (sink) {
        sink(priority, name, line, func, buffer);
        return;
    }
    if (debug_level == 3) {
        fprintf(stderr, "%s\n", buffer);
        fflush(stderr);
        return;
    }
    char file_field[256];
    char line_field[32];
    snprintf(file_field, sizeof(file_field), "CODE_FILE=%s", name);
    snprintf(line_field, sizeof(line_field), "CODE_LINE=%d", line);
    /* The finished text goes through "%s" because it may contain percent signs. The function is
       passed bare, as the journal adds its field name itself. */
    sd_journal_print_with_location(priority, file_field, line_field, func, "%s", buffer);
}

/* ---------------------------------------------------------------- lists */

/* Main thread only, like every list (see the header). */
static int d_list_next_id = 1;

d_list *d_list_create(void)
{
    d_list *element = calloc(1, sizeof(*element));
    if (!element) {
        TRACE(2, "out of memory");
        return NULL;
    }
    element->id = d_list_next_id++;
    return element;
}

/* Frees the element alone. The caller has to unlink it with d_list_remove() first and release its
   data separately. */
int d_list_delete(d_list *element)
{
    free(element);
    return 0;
}

d_list *d_list_add(d_list *after, d_list *element)
{
    if (!after || !element)
        return NULL;
    /* The old successor is reached through after->next, so that pointer may only be overwritten
       last. Adding X after A in A-B gives A-X-B. */
    element->next = after->next;
    element->prev = after;
    if (after->next)
        after->next->prev = element;
    after->next = element;
    return element;
}

d_list *d_list_remove(d_list *element)
{
    if (!element)
        return NULL;
    if (element->prev)
        element->prev->next = element->next;
    if (element->next)
        element->next->prev = element->prev;
    /* With both links cleared, removing the element a second time has no effect on the list. */
    element->next = NULL;
    element->prev = NULL;
    return element;
}

/* The search includes start itself. Elements without data are skipped, so compare never gets NULL
   as its first argument. */
d_list *d_list_search(d_list *start, int (*compare)(const void *data, const void *key),
                      const void *key)
{
    if (!start || !compare || !key)
        return NULL;
    for (d_list *element = start; element; element = element->next)
        if (element->data && compare(element->data, key))
            return element;
    return NULL;
}

/* ---------------------------------------------------------------- texts */

int str_tokenize(char *text, char **words, int max)
{
    if (!text || !words || max <= 0)
        return 0;
    int count = 0;
    char *save = NULL;
    /* strtok_r() writes NULs into text and the words point into it, so text must be writable and
       outlive them. */
    for (char *word = strtok_r(text, " \t\r\n", &save); word && count < max;
         word = strtok_r(NULL, " \t\r\n", &save))
        words[count++] = word;
    /* The closing NULL needs a free slot: with max 3, "a b" gets one but "a b c" does not, so
       callers must go by the count. */
    if (count < max)
        words[count] = NULL;
    return count;
}

time_t time_string(char *buffer, size_t size, const char *format)
{
    const time_t now = time(NULL);
    struct tm local;
    if (!localtime_r(&now, &local))
        return -1;
    /* The callers' formats are checked through the attribute in common.h. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t length = strftime(buffer, size, format, &local);
#pragma GCC diagnostic pop
    /* strftime() returns 0 when the result does not fit, and the buffer's contents are then
       undefined. */
    if (length == 0)
        return -1;
    return now;
}

/* file_rotate() leaves these names alone. Case is ignored, and NULL gives 0. */
int is_special_logname(const char *name)
{
    return name && (strcasecmp(name, "/dev/null") == 0 || strcasecmp(name, "stderr") == 0 ||
                    strcasecmp(name, "stdout") == 0);
}

/* --------------------------------------------------------- root prefix */

#ifdef VIGILD_TEST_BUILD
/* Copy set by tests on the main thread before the checks run. */
static char *root_override;

/* The old copy is freed before the new one is made, so prefix must not be a pointer obtained from
   root_prefix(). NULL brings back the environment variable. */
void root_prefix_set(const char *prefix)
{
    free(root_override);
    root_override = prefix ? strdup(prefix) : NULL;
}

const char *root_prefix(void)
{
    if (root_override)
        return root_override;
    const char *env = getenv("VIGILD_ROOT");
    return env ? env : "";
}
#else
const char *root_prefix(void)
{
    return "";
}
#endif

/* Joins the two without adding a slash: "/tmp/r" and "/proc/x" give "/tmp/r/proc/x". A NULL path
   leaves the bare prefix. */
int root_path(char *buffer, size_t size, const char *path)
{
    const int n = snprintf(buffer, size, "%s%s", root_prefix(), path ? path : "");
    /* A length equal to size already means that the last character was cut off to fit the NUL. */
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------- rotation */

static char *generation_name(const char *name, int generation)
{
    char *result = NULL;
    /* Generation 3 of "a.log" is "a.log.003.bz2". The caller frees the name. */
    if (asprintf(&result, "%s.%03d%s", name, generation, ".bz2") < 0)
        return NULL;
    return result;
}

static int file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

/* Makes room for a new generation 000: finds the lowest free generation
 * (dropping the oldest when all are taken) and moves the ones below it up
 * by one. */
static void shift_generations(const char *name, int count)
{
    int free_slot = count - 1;
    for (int k = 0; k < count; ++k) {
        char *path = generation_name(name, k);
        /* Without memory for the name the slot counts as taken, so it is not mistaken for a gap. */
        const int exists = path ? file_exists(path) : 1;
        free(path);
        if (!exists) {
            free_slot = k;
            break;
        }
        if (k == count - 1) {
            char *oldest = generation_name(name, count - 1);
            if (oldest) {
                TRACE(2, "remove %s", oldest);
                if (unlink(oldest) != 0)
                    TRACE(2, "remove %s: %s", oldest, strerror(errno));
            }
            free(oldest);
        }
    }
    /* Works downwards so that no archive is overwritten before it has moved: with 002 free, 001
       goes to 002 and then 000 to 001. Archives above the gap stay where they are. */
    for (int k = free_slot; k > 0; --k) {
        char *to = generation_name(name, k);
        char *from = generation_name(name, k - 1);
        if (to && from && rename(from, to) != 0)
            TRACE(2, "rename %s -> %s: %s", from, to, strerror(errno));
        free(to);
        free(from);
    }
}

int file_rotate(const char *name, int count)
{
    if (!name || is_special_logname(name) || !file_exists(name))
        return 0;
    /* No generations to keep means the log is deleted without an archive. */
    if (count <= 0) {
        if (unlink(name) != 0)
            TRACE(2, "remove %s: %s", name, strerror(errno));
        return 0;
    }

    char *newest = generation_name(name, 0);
    char *temporary = NULL;
    if (!newest || asprintf(&temporary, "%s.rotate.tmp", name) < 0) {
        TRACE(2, "out of memory - %s stays", name);
        free(newest);
        return -1;
    }

    TRACE(2, "compress %s -> %s", name, newest);
    int result = -1;
    /* The archives are not touched until compression has succeeded, so a failure here costs
       neither the log nor an old generation. */
    if (file_compress(name, temporary) != 0) {
        TRACE(2, "compression of %s failed - the log stays", name);
    } else {
        shift_generations(name, count);
        if (rename(temporary, newest) != 0) {
            TRACE(2, "rename %s -> %s: %s - the log stays", temporary, newest, strerror(errno));
            unlink(temporary);
        } else {
            /* The archive is in place by now, so a log that can't be removed is traced but does
               not change the result. */
            if (unlink(name) != 0)
                TRACE(2, "remove %s: %s", name, strerror(errno));
            result = 0;
        }
    }
    free(temporary);
    free(newest);
    return result;
}

static long long elapsed_us(const struct timeval *start)
{
    struct timeval end;
    gettimeofday(&end, NULL);
    return (long long)(end.tv_sec - start->tv_sec) * 1000000LL + (end.tv_usec - start->tv_usec);
}

int file_compress(const char *from, const char *to)
{
    struct timeval start;
    gettimeofday(&start, NULL);

    FILE *in = fopen(from, "rbe");
    if (!in) {
        TRACE(2, "open %s: %s", from, strerror(errno));
        return -1;
    }
    /* O_TRUNC discards what an interrupted run may have left under this name. */
    const int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE *out = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (!out) {
        TRACE(2, "create %s: %s", to, strerror(errno));
        /* If fdopen() failed after a successful open, no stream owns the descriptor and it must be
           closed here. */
        if (fd >= 0)
            close(fd);
        fclose(in);
        return -1;
    }

    int bzerror = BZ_OK;
    /* Block size 1 is bzip2's smallest, 100 kB, which keeps its memory use low. */
    BZFILE *bz = BZ2_bzWriteOpen(&bzerror, out, 1, 0, 30);
    int failed = bzerror != BZ_OK;
    static char chunk[65536]; /* main thread only */
    unsigned int bytes_in = 0;
    unsigned int bytes_out = 0;
    unsigned int high_in = 0;
    unsigned int high_out = 0;
    while (!failed) {
        const size_t n = fread(chunk, 1, sizeof(chunk), in);
        if (n > 0) {
            BZ2_bzWrite(&bzerror, bz, chunk, (int)n);
            failed = bzerror != BZ_OK;
        }
        /* A short read is either the end or an error, and ferror() tells which. An empty log
           writes nothing here but still becomes an archive. */
        if (n < sizeof(chunk)) {
            failed = failed || ferror(in);
            break;
        }
    }
    if (bz) {
        /* A nonzero failed makes the library abandon the output instead of finishing it. The
           stream out stays open for the steps below. */
        BZ2_bzWriteClose64(&bzerror, bz, failed, &bytes_in, &high_in, &bytes_out, &high_out);
        failed = failed || bzerror != BZ_OK;
    }
    fclose(in);
    /* Each call stands before the ||, so it runs even after an earlier failure and out is closed
       in every case. fsync() comes before file_rotate() may delete the log. */
    failed = fflush(out) != 0 || failed;
    failed = fsync(fileno(out)) != 0 || failed;
    failed = fclose(out) != 0 || failed;
    if (failed) {
        TRACE(2, "compress %s -> %s FAILED", from, to);
        unlink(to);
        return -1;
    }
    /* The library reports each count in two 32-bit halves; high 1 with low 0 means 4294967296
       bytes. */
    const unsigned long long total_in = ((unsigned long long)high_in << 32) | bytes_in;
    const unsigned long long total_out = ((unsigned long long)high_out << 32) | bytes_out;
    /* The factor is the compressed share: 1000 bytes packed into 150 give 15. Empty input shows 0
       instead of dividing by zero. */
    TRACE(2, "file: %s: factor: %d%% time: %ld us", from,
          total_in ? (int)(total_out * 100 / total_in) : 0, (long)elapsed_us(&start));
    return 0;
}
