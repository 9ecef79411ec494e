/*
 * builtin/bluetooth.c - the Bluetooth check (CB05): is the controller there?
 * value 1 when the file named by the parameter (its runtime power status
 * under /sys) does not exist, else 0. Main thread only.
 */
#include "builtin/bluetooth.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common.h"
#include "logger.h"

int bluetooth_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int bluetooth_exec(struct task *task)
{
    char path[PATH_MAX];
    const int present = task->parameter && root_path(path, sizeof path, task->parameter) == 0 &&
                        access(path, F_OK) == 0;
    task->value = present ? 0 : 1;
    task->flags |= TASK_VALUE_VALID;
    TRACE(2, "%s: %d", task->parameter ? task->parameter : "", task->value);
    return 0;
}

int bluetooth_logger(struct task *task)
{
    if (task->do_log != 1)
        return 0;
    char text[1024];
    logger_format_id(text, sizeof text, task);
    const size_t length = strlen(text);
    snprintf(text + length, sizeof text - length, "value: %d Bluetooth hardware %s available.", task->value,
             task->state != 0 ? "is not" : "is");
    logger_syslog(task->state != 0 ? 2 : 0, text);
    task->do_log = 0;
    return 0;
}
