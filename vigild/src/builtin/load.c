/*
 * builtin/load.c - placeholder until the load check is built: the task is
 * scheduled, takes no reading (its log-file records show "INV" and "NaN")
 * and never changes state.
 */
#include "builtin/load.h"

#include <errno.h>

#include "common.h"

int load_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int load_exec(struct task *task)
{
    task->flags &= ~TASK_VALUE_VALID;
    task->error = ENOSYS;
    return -1;
}

int load_logger(struct task *task)
{
    task->do_log = 0;
    return 0;
}

int load_cleanup(struct task *task)
{
    (void)task;
    return 0;
}
