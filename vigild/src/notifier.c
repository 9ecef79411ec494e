/*
 * notifier.c - state changes of tasks into the issue table.
 */
#include "notifier.h"

#include "common.h"
#include "dbus-srv.h"

/* Passes state changes to the issue table: notifier() calls the function the task carries, and
   common_notifier() is one that acts only on a do_notify of 1. */
int notifier_init(void)
{
    TRACE(2, "INIT done");
    return 0;
}

int notifier(struct task *task)
{
    if (!task->notifier) {
        TRACE(3, "%s: no notifier", task->name);
        return -1;
    }
    return task->notifier(task);
}

int common_notifier(struct task *task)
{
    if (task->do_notify != 1) {
        task->do_notify = 0;
        return 0;
    }
    TRACE(2, "NOTIFY %s: value: %d -- state %d", task->name, (int)task->value, task->state);
    d_bus_srv_issue_update(task->ID, task->state);
    /* Cleared so that one change is reported once. */
    task->do_notify = 0;
    return 0;
}
