/*
 * notifier.h - hand state changes of a task to the issue table.
 */
#ifndef VIGILD_NOTIFIER_H
#define VIGILD_NOTIFIER_H

#include "task.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Module start-up; traces only, returns 0. */
int notifier_init(void);

/* Runs the task's notifier; its result, or -1 when it has none. */
int notifier(struct task *task);

/* When do_notify is 1: raises the task's issue (state not 0) or clears it
 * (state 0) in the issue table (d_bus_srv_issue_update), then clears
 * do_notify. Returns 0. */
int common_notifier(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_NOTIFIER_H */
