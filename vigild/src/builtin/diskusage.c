/*
 * builtin/diskusage.c - free space of a file system in percent.
 */
#include "builtin/diskusage.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "common.h"

/* Stores the share of a file system that is available, in whole percent, as the task's value. A
   run resolves the task's parameter to a path, takes three block counts from statvfs() or from a
   regular file's first line, and reduces them to one percentage. Errors travel up as errno values
   and end in task->error. */
int diskusage_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

/* The largest count is the divisor, so inconsistent counts cannot give more than 100. Halves round
   up: 255 available of 1000 gives (25500 + 500) / 1000 = 26. With all counts zero it returns
   EINVAL and leaves *percent untouched. */
int diskusage_percent(unsigned long long total, unsigned long long free_blocks,
                      unsigned long long available, int32_t *percent)
{
    unsigned long long d = total;
    if (free_blocks > d)
        d = free_blocks;
    if (available > d)
        d = available;
    if (d == 0)
        return EINVAL;
    /* available <= d, so the share is at most 100; scale without overflow. */
    const unsigned long long whole = available / d * 100;
    const unsigned long long rest = available % d;
    unsigned long long value;
    /* Tests beforehand whether 100 * rest + d / 2 fits the type; larger counts go through long
       double. */
    if (rest <= (~0ULL - d / 2) / 100)
        value = whole + (100 * rest + d / 2) / d;
    else
        value = whole + (unsigned long long)(((long double)rest * 100 + (long double)(d / 2)) / d);
    *percent = (int32_t)value;
    return 0;
}

static int parse_count(const char *text, unsigned long long *count)
{
    /* strtoull() would skip leading blanks and accept a sign, turning "-1" into a huge count. */
    if (*text < '0' || *text > '9')
        return EINVAL;
    char *end = NULL;
    /* strtoull() reports overflow through errno but does not clear it on success. */
    errno = 0;
    *count = strtoull(text, &end, 10);
    return errno || *end != '\0' ? EINVAL : 0;
}

/* A regular file stands in for a file system: "x x total free available". */
static int read_counts_file(const char *path, unsigned long long counts[3])
{
    FILE *file = fopen(path, "re");
    if (!file)
        return errno;
    char line[1023];
    const int have_line = fgets(line, sizeof(line), file) != NULL;
    fclose(file);
    if (!have_line)
        return EINVAL;
    char *fields[6];
    /* The first two fields are skipped, so the counts are fields 2 to 4. */
    if (str_tokenize(line, fields, 6) < 5)
        return EINVAL;
    for (int i = 0; i < 3; ++i)
        if (parse_count(fields[2 + i], &counts[i]) != 0)
            return EINVAL;
    return 0;
}

static int diskusage_read(const struct task *task, int32_t *percent)
{
    char path[PATH_MAX];
    if (root_path(path, sizeof(path), task->parameter) != 0)
        return errno;
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    unsigned long long counts[3];
    if (S_ISREG(st.st_mode)) {
        const int error = read_counts_file(path, counts);
        if (error)
            return error;
    } else {
        struct statvfs fs;
        if (statvfs(path, &fs) != 0)
            return errno;
        if (fs.f_blocks == 0)
            return EINVAL;
        counts[0] = fs.f_blocks;
        counts[1] = fs.f_bfree;
        counts[2] = fs.f_bavail;
    }
    return diskusage_percent(counts[0], counts[1], counts[2], percent);
}

int diskusage_exec(struct task *task)
{
    /* Cleared before the read, so that after a failure the analysers skip the old value still in
       the task. */
    task->flags &= ~TASK_VALUE_VALID;
    int32_t percent = 0;
    const int error = diskusage_read(task, &percent);
    if (error) {
        task->error = error;
        TRACE(2, "%s FAILED! (%d)", task->parameter, error);
        return -1;
    }
    task->value = percent;
    task->flags |= TASK_VALUE_VALID;
    return 0;
}
