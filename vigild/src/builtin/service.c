/*
 * builtin/service.c - placeholder until the service check is built: the task is
 * scheduled, takes no reading (its log-file records show "INV" and "NaN")
 * and never changes state.
 */
#include "builtin/service.h"

#include <errno.h>

#include "common.h"

int service_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int service_exec(struct task *task)
{
    task->flags &= ~TASK_VALUE_VALID;
    task->error = ENOSYS;
    return -1;
}

int service_logger(struct task *task)
{
    task->do_log = 0;
    return 0;
}
