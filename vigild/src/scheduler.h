/*
 * scheduler.h - the main loop: once per tick every due task runs through
 * its stages (reading, analyser, notifier, logger, log file).
 *
 * Signal requests are handled here, between tasks and while waiting: a
 * SIGUSR1 marks every task for re-initialisation, ended children are
 * reaped, and an exit signal runs the clean-up after the task in progress
 * and ends the process with exit status 1.
 */
#ifndef VIGILD_SCHEDULER_H
#define VIGILD_SCHEDULER_H

#include <time.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The main loop; does not return. */
void scheduler(void) __attribute__((noreturn));

/* Pure: when a task with `interval` run at `now` is due next: the next
 * multiple of the interval after `now`; 0 (every pass) for an interval of
 * 0 or below. */
time_t scheduler_next_run(int32_t interval, time_t now);

/* One pass over the list from `head` at time `now`: runs every enabled task
 * whose next_run is not later than `now` (and whose `active`, when it has
 * one, allows it). Returns the number of tasks run. Handles pending signal
 * requests after each task. */
int scheduler_pass(struct task *head, time_t now);

/* Runs one task's stages in order, regardless of their results. */
void scheduler_run_task(struct task *task);

/* Handles the requests the signal handlers noted: re-initialisation
 * marks, reaping of children, and the exit (which does not return). */
void scheduler_service_signals(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_SCHEDULER_H */
