/*
 * builtin/temperature.c - CPU temperature from the thermal zone file.
 */
#include "builtin/temperature.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

/* Turns the first line of a thermal zone file into whole degrees Celsius. temperature_exec()
   clears the validity flag, has temperature_read() open the file and pass its line to
   temperature_parse(), and sets value and flag only on success. Errors travel upwards as positive
   errno numbers, which temperature_exec() stores in the task. */
int temperature_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int temperature_parse(const char *line, int32_t *degrees)
{
    /* A number must start the line: no letters (strtod would take "inf"
     * or "nan"). */
    const unsigned char first = (unsigned char)line[0];
    if (!isdigit(first) && first != '-' && first != '+' && first != '.')
        return EINVAL;
    char *end = NULL;
    const double milli = strtod(line, &end);
    if (end == line || !isfinite(milli))
        return EINVAL;
    /* For 45501 this gives 46.0 and so 46, for 45500 it gives 45.999 and so 45. A negative -1500
       becomes -1.001 and so -1. */
    const double value = (milli + 499.0) / 1000.0;
    /* Tested before the cast, because converting a double outside the range of int32_t is
       undefined. */
    if (value >= (double)INT32_MAX + 1.0 || value <= (double)INT32_MIN - 1.0)
        return EINVAL;
    *degrees = (int32_t)value; /* truncation toward zero */
    return 0;
}

static int temperature_read(struct task *task, int32_t *degrees)
{
    char path[PATH_MAX];
    if (root_path(path, sizeof(path), task->parameter) != 0)
        return errno;
    FILE *file = fopen(path, "re");
    if (!file)
        return errno;
    char line[128];
    const int have_line = fgets(line, sizeof(line), file) != NULL;
    fclose(file);
    if (!have_line)
        return EINVAL;
    return temperature_parse(line, degrees);
}

int temperature_exec(struct task *task)
{
    task->flags &= ~TASK_VALUE_VALID;
    int32_t degrees = 0;
    const int error = temperature_read(task, &degrees);
    if (error) {
        task->error = error;
        TRACE(2, "FAILED! (%d)", error);
        return -1;
    }
    task->value = degrees;
    task->flags |= TASK_VALUE_VALID;
    TRACE(2, "CPU temp: %d Celsius", (int)degrees);
    return 0;
}
