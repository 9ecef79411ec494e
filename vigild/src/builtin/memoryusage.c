/*
 * builtin/memoryusage.c - free main memory in percent from /proc/meminfo.
 */
#include "builtin/memoryusage.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "common.h"

/* Scans /proc/meminfo for two counts and scales them to a whole percentage. memoryusage_exec()
   drives memoryusage_read(), which hands the counts to memoryusage_percent(); an errno from either
   step ends up in the task's error. */
int memoryusage_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int memoryusage_percent(long long total, long long free_kb, int32_t *percent)
{
    if (total <= 0 || free_kb < 0)
        return EINVAL;
    const uint64_t t = (uint64_t)total;
    const uint64_t f = (uint64_t)free_kb;
    /* Bounds 100 * f + t to 64 bits, so the sum below cannot wrap at the top. */
    if (f > (UINT64_MAX - t) / 100)
        return EINVAL;
    /* The - 1 sends exact halves down: total 200, free 3 is 1.5 percent and gives 399 / 200 = 1. */
    const uint64_t value = (100 * f + t / 2 - 1) / t;
    if (value > INT32_MAX)
        return EINVAL;
    *percent = (int32_t)value;
    return 0;
}

/* The count of a "Key: value kB" line (second field), or keeps *count. */
static void take_count(char *line, long long *count)
{
    char *fields[8];
    if (str_tokenize(line, fields, 8) >= 2)
        *count = strtoll(fields[1], NULL, 10);
}

static int memoryusage_read(int32_t *percent)
{
    char path[PATH_MAX];
    if (root_path(path, sizeof(path), "/proc/meminfo") != 0)
        return errno;
    FILE *file = fopen(path, "re");
    if (!file)
        return errno;
    /* A line that never appears leaves its count at 0: no total is rejected later, no free count
       reads as 0 percent. */
    long long total = 0;
    long long free_kb = 0;
    char line[1024];
    while (fgets(line, sizeof(line), file)) {
        if (strncasecmp(line, "MemTotal:", 9) == 0)
            take_count(line, &total);
        else if (strncasecmp(line, "MemFree:", 8) == 0)
            take_count(line, &free_kb);
    }
    fclose(file);
    return memoryusage_percent(total, free_kb, percent);
}

int memoryusage_exec(struct task *task)
{
    /* Dropped first, so after a failure the old value stays but is not marked valid. */
    task->flags &= ~TASK_VALUE_VALID;
    int32_t percent = 0;
    const int error = memoryusage_read(&percent);
    if (error) {
        task->error = error;
        TRACE(2, "FAILED! (%d)", error);
        return -1;
    }
    task->value = percent;
    task->flags |= TASK_VALUE_VALID;
    return 0;
}
