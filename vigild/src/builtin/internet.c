/*
 * builtin/internet.c - placeholder until the internet check is built: the task is
 * scheduled, takes no reading (its log-file records show "INV" and "NaN")
 * and never changes state.
 */
#include "builtin/internet.h"

#include <errno.h>

#include "common.h"

int internet_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int internet_exec(struct task *task)
{
    task->flags &= ~TASK_VALUE_VALID;
    task->error = ENOSYS;
    return -1;
}
