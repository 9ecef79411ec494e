/*
 * builtin/wireless.c - placeholder until the wireless check is built: the task is
 * scheduled, takes no reading (its log-file records show "INV" and "NaN")
 * and never changes state.
 */
#include "builtin/wireless.h"

#include <errno.h>

#include "common.h"

int wireless_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int wireless_exec(struct task *task)
{
    task->flags &= ~TASK_VALUE_VALID;
    task->error = ENOSYS;
    return -1;
}

int wireless_logger(struct task *task)
{
    task->do_log = 0;
    return 0;
}
