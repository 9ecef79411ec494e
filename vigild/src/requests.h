/*
 * requests.h - what the exit and re-initialisation signals ask of the main
 * loop.
 *
 * The handlers only note the request and wake the scheduler's wait; the
 * scheduler takes the requests between tasks and while it waits, so no
 * clean-up runs inside a handler.
 */
#ifndef VIGILD_REQUESTS_H
#define VIGILD_REQUESTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* SIGTERM, SIGQUIT, SIGHUP, SIGINT: note the exit request.
 * Async-signal-safe. */
void sig_exit_handler(int signal);
/* SIGUSR1: note a re-initialisation request. Async-signal-safe. */
void sig_reinit_handler(int signal);

/* The exit signal noted by sig_exit_handler, or 0. */
int requests_exit_signal(void);
/* 1 once per noted SIGUSR1 burst (and clears it), else 0. */
int requests_take_reinit(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_REQUESTS_H */
