/*
 * executer.h - the reading stage of a task.
 */
#ifndef VIGILD_EXECUTER_H
#define VIGILD_EXECUTER_H

#include "task.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Runs the task's exec; its result, or -1 when it has none. */
int executer(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_EXECUTER_H */
