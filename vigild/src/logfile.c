/*
 * logfile.c - the log file with its header blocks, task and marker
 * records, and rotation at the size limit.
 */
#include "logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common.h"
#include "gdata.h"

/* Appends task and marker records to a log file that is opened with the first record and then kept
   open. Every record goes through lf_print(): logfile_exec() and logfile_cleanup() supply the
   text, open_stream() the stream, and rotate_when_full() checks the size afterwards. lf_header()
   works apart from that stream, opening the file by name and closing it again; both calls here
   come while lf_stream is closed. Until logfile_init() has set lf_name, no record is written. */
static const struct {
    int state;
    int level;
    const char *word;
} state_table[] = {
    { -2, 1, "FAIL" }, { -1, 2, "WARN" }, { 0, 3, "OK" },   { 1, 2, "WARN" },
    { 2, 1, "FAIL" },  { 3, 2, "WARN" },  { 4, 1, "FAIL" }, { LOGFILE_STATE_INVALID, 2, "INV" },
};

/* Module state; main thread only. */
static char *lf_name;     /* stored log-file name, NULL: log file off */
static FILE *lf_stream;   /* open stream, NULL until the first record */
static int lf_regular;    /* the stream is a regular file: measured and rotated */
static int lf_count;      /* generations kept */
static long lf_size;      /* size limit in bytes */
static int lf_level;      /* 1 fail, 2 warning, 3 OK */
/* Picks the header word: 0 gives START, 1 gives ROTATE until logfile_reset(). */
static int lf_header_written;
static int lf_initialised;

const char *logfile_state_word(int state, int *level)
{
    for (size_t i = 0; i < sizeof(state_table) / sizeof(state_table[0]); ++i)
        if (state_table[i].state == state) {
            if (level)
                *level = state_table[i].level;
            return state_table[i].word;
        }
    /* Level 0 lies below the lowest log level, 1, so the comparison in lf_print() lets such a
       state through at every setting. */
    if (level)
        *level = 0;
    return "INV";
}

/* The flag bit decides, not the number: a limit set to 0 prints as 0, a limit without its bit as
   NaN. */
static void print_number_or_nan(FILE *out, const struct task *t, uint32_t bit, int32_t value)
{
    if (t->flags & bit)
        fprintf(out, "\t%6d", (int)value);
    else
        fprintf(out, "\t%6s", "NaN");
}

void lf_header(const char *name)
{
    if (!name)
        return;
    FILE *out = fopen(name, "ae");
    if (!out) {
        TRACE(2, "%s: %s", name, strerror(errno));
        return;
    }
    char now[64];
    if (time_string(now, sizeof(now), "%Y-%m-%d %H:%M:%S") < 0)
        now[0] = '\0';
    const char *command = gdata_get_commandline();
    fprintf(out, "##\n##\t%s\t%s\t%s\n##\n", now, lf_header_written ? "ROTATE" : "START",
            command ? command : "");
    /* Reached only when the file could be opened, so a failed attempt does not use up the START
       word. */
    lf_header_written = 1;
    static const char columns[] = "##\t%-12s\t%6s\t%6s\t%6s\t%6s\t%6s\t%6s\t%6s\t%s\n";
    fprintf(out, columns, "name", "ID", "ID", "inter-", "min", "min", "max", "max", "param");
    fprintf(out, columns, "", "", "index", "val", "fail", "warn", "warn", "fail", "");
    for (const struct task *t = gdata_get_task_head(); t; t = t->next) {
        if (t->ID == TASK_ID_UNNUMBERED)
            fprintf(out, "##\t%-12s\t  CBnn\t%6d", t->name, (int)t->index);
        else
            fprintf(out, "##\t%-12s\t  CB%02d\t%6d", t->name, (int)t->ID, (int)t->index);
        /* These five calls must keep the order of the two heading lines above. */
        print_number_or_nan(out, t, TASK_HAS_INTERVAL, t->interval);
        print_number_or_nan(out, t, TASK_HAS_MINFAIL, t->minfail);
        print_number_or_nan(out, t, TASK_HAS_MINWARN, t->minwarn);
        print_number_or_nan(out, t, TASK_HAS_MAXWARN, t->maxwarn);
        print_number_or_nan(out, t, TASK_HAS_MAXFAIL, t->maxfail);
        if ((t->flags & TASK_HAS_PARAMETER) && t->parameter)
            fprintf(out, "\t%s", t->parameter);
        fputc('\n', out);
    }
    fprintf(out, "%-10s %-8s\t%s\t%s\t%s\t%s\n", "## date", "time", "state", "ID", "index", "value");
    if (fclose(out) != 0)
        TRACE(2, "%s: %s", name, strerror(errno));
}

int logfile_init(void)
{
    if (lf_initialised)
        return 0;
    const char *name = gdata_get_logfile();
    if (is_special_logname(name)) {
        lf_name = strdup(name);
    } else {
        /* Opened only to learn whether the file can be written; records use the stream that
           open_stream() opens later. */
        const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            lf_name = strdup(name);
            if (lf_name)
                lf_header(lf_name);
        } else {
            TRACE(1, "%s: %s - no log file", name, strerror(errno));
        }
    }
    /* The setters return the value they stored, so the copies kept here are already within range. */
    lf_count = gdata_set_logcount(gdata_get_logcount());
    lf_size = gdata_set_logsize(gdata_get_logsize());
    lf_level = gdata_set_loglevel(gdata_get_loglevel());
    lf_initialised = 1;
    TRACE(2, "level: %d file: %s size: %ld count: %d", lf_level, lf_name ? lf_name : "(none)",
          lf_size, lf_count);
    return 0;
}

void logfile_reset(void)
{
    /* stderr and stdout belong to the whole process and stay open; only a stream from fopen() is
       closed. */
    if (lf_stream && lf_regular)
        fclose(lf_stream);
    lf_stream = NULL;
    lf_regular = 0;
    free(lf_name);
    lf_name = NULL;
    lf_header_written = 0;
    lf_initialised = 0;
}

/* Returns 0 with lf_stream ready, or -1 when there is nowhere to write. After a failed fopen()
   lf_stream stays NULL, so the next record tries again. */
static int open_stream(void)
{
    if (lf_stream)
        return 0;
    if (!lf_name || strcasecmp(lf_name, "/dev/null") == 0)
        return -1;
    if (strcasecmp(lf_name, "stderr") == 0) {
        lf_stream = stderr;
        return 0;
    }
    if (strcasecmp(lf_name, "stdout") == 0) {
        lf_stream = stdout;
        return 0;
    }
    lf_stream = fopen(lf_name, "ae");
    if (!lf_stream) {
        TRACE(2, "%s: %s", lf_name, strerror(errno));
        return -1;
    }
    /* The size check reads the stream position: start it at the end. */
    fseek(lf_stream, 0, SEEK_END);
    lf_regular = 1;
    return 0;
}

/* Closes a full regular log file and rotates it; a new header starts the
 * new file. When the rotation fails the log stays and the next record
 * tries again. */
static void rotate_when_full(void)
{
    if (!lf_regular || !lf_stream)
        return;
    /* The check follows the write, so the file may pass the limit by its last record: with 10240,
       a record ending at 10230 changes nothing and one ending at 10250 rotates. */
    const long position = ftell(lf_stream);
    if (position < 0 || position < lf_size)
        return;
    /* An open stream stays tied to the old file, not to its name, so it is closed before the
       rotation and the next record opens the new file. */
    fclose(lf_stream);
    lf_stream = NULL;
    lf_regular = 0;
    if (file_rotate(lf_name, lf_count) == 0)
        lf_header(lf_name);
    else
        TRACE(1, "rotation of %s failed - trying again with the next record", lf_name);
}

void lf_print(int state, const char *text, int marker)
{
    if (open_stream() != 0)
        return;
    char now[64];
    if (time_string(now, sizeof(now), "%Y-%m-%d %H:%M:%S\t") < 0)
        now[0] = '\0';
    const char *command = gdata_get_commandline();
    /* Markers skip the level filter. The time text already ends in a tab, so the format has none
       after it. */
    if (marker) {
        fprintf(lf_stream, "##\n##\t%s%s\t%s\n##\n", now, text, command ? command : "");
        fflush(lf_stream);
    } else {
        int level = 0;
        const char *word = logfile_state_word(state, &level);
        /* Smaller levels are more serious: with lf_level 2, FAIL (1) and WARN (2) are written and
           OK (3) is dropped. */
        if (level <= lf_level) {
            fprintf(lf_stream, "%s%s\t%s\n", now, word, text);
            fflush(lf_stream);
        }
    }
    /* Runs for a filtered record too, so a failed rotation is tried again even when nothing was
       written. */
    rotate_when_full();
}

int logfile_exec(struct task *task)
{
    char text[64];
    const int valid = (task->flags & TASK_VALUE_VALID) != 0;
    char value[16];
    if (valid)
        snprintf(value, sizeof(value), "%d", (int)task->value);
    else
        strcpy(value, "NaN");
    if (task->ID == TASK_ID_UNNUMBERED)
        snprintf(text, sizeof(text), "CBnn\t%d\t%s", (int)task->index, value);
    else
        snprintf(text, sizeof(text), "CB%02d\t%d\t%s", (int)task->ID, (int)task->index, value);
    /* Without a valid reading the task's state is ignored; the record counts as level 2 and is
       dropped at lf_level 1. */
    lf_print(valid ? task->state : LOGFILE_STATE_INVALID, text, 0);
    return 0;
}

int logfile_write_task(struct task *task)
{
    /* Unlike do_log and do_notify in their stages, do_logfile is not cleared after use. */
    if (task->do_logfile == 1)
        logfile_exec(task);
    return 0;
}

int logfile_cleanup(void)
{
    lf_print(0, "FINISHED", 1);
    return 0;
}
