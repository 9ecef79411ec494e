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

#include <stdint.h>
#include <time.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The main loop; does not return. */
void scheduler(void) __attribute__((noreturn));

/* Pure: the wall-clock time of the next run of a task with `interval` run
 * at `now`: the next multiple of the interval after `now`; 0 (every pass)
 * for an interval of 0 or below. */
time_t scheduler_next_run(int32_t interval, time_t now);

/*
 * When a pass runs, on both clocks. The wall clock is what is shown and
 * stored (records, signals) and what runs are aligned to (multiples of
 * their interval since the epoch); due times are kept on the monotonic
 * clock, so a wall clock that is set back or forward holds no task up.
 */
struct pass_time {
    struct timespec wall; /* CLOCK_REALTIME */
    struct timespec mono; /* CLOCK_MONOTONIC */
};

/* Reads both clocks into `now`. */
void scheduler_clock(struct pass_time *now);

/* One pass over the list from `head` at `now`: runs every enabled task that
 * is due (and whose `active`, when it has one, allows it), then sets its
 * next run: `next_run` the next multiple of its interval on the wall clock,
 * `due_ns` the same instant on the monotonic clock. Returns the number of
 * tasks run. Handles pending signal requests after each task. */
int scheduler_pass(struct task *head, const struct pass_time *now);

/* Runs one task's stages in order, regardless of their results. */
void scheduler_run_task(struct task *task);

/* Handles the requests the signal handlers noted: re-initialisation
 * marks, reaping of children, and the exit (which does not return). */
void scheduler_service_signals(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_SCHEDULER_H */
