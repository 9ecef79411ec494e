/*
 * timer.h - the periodic SIGALRM tick of the scheduler and the wait for it.
 *
 * Ticks fall on multiples of the tick period (gdata intervalsteps) since
 * the epoch. SIGALRM is blocked on the main thread except while it waits in
 * runrun_wait(), so a tick never interrupts a scheduler pass.
 */
#ifndef VIGILD_TIMER_H
#define VIGILD_TIMER_H

#include <signal.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the tick handler and starts the interval timer; 0, or -1. */
int timer_init(void);

/* Pure: seconds from `now` to the first tick, so that ticks fall on
 * multiples of `period` (a full period when `now` is one). */
int timer_first_expiry(time_t now, int period);

/* SIGALRM handler: counts the tick. */
void sig_alarm_handler(int signal);

/* Async-signal-safe: the other signal handlers call it so that
 * runrun_wait() returns and the main loop handles their request. */
void timer_wake(void);

/*
 * Waits until the next tick (0) or until a handler called timer_wake()
 * (1). A tick that fell during the pass counts, so a late pass follows at
 * once. Every handled signal is blocked between checking the flags and the
 * wait itself, so no wake-up is lost.
 */
int runrun_wait(void);

/* Block / unblock SIGALRM for the calling thread. */
void timer_suspend(void);
void timer_continue(void);

/* The signals whose handlers the daemon installs (SIGALRM, SIGCHLD,
 * SIGUSR1, SIGTERM, SIGQUIT, SIGHUP, SIGINT); threads of the daemon other
 * than the main thread block them all. */
void timer_handled_signals(sigset_t *set);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_TIMER_H */
