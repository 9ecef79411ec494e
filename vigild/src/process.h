/*
 * process.h - child processes that tasks start (the load logger).
 *
 * The SIGCHLD handler only notes that a child ended; the main loop reaps
 * with process_reap(), which marks the owning task for re-initialisation
 * and clears its pid. Main thread only.
 */
#ifndef VIGILD_PROCESS_H
#define VIGILD_PROCESS_H

#include <signal.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the SIGCHLD handler; 0, or -1. */
int process_init(void);

/* Registers child `pid` of `task` (sets task->pid); 0, or -1 without
 * memory (the child is still reaped, its task is not marked). */
int process_add(int pid, struct task *task);

/* Forgets the child `pid`: its task gets TASK_REINIT and pid 0. 0, or -1
 * when no task owns it. */
int process_remove(int pid);

/* Reaps every ended child when SIGCHLD was seen, calling process_remove
 * for each; returns how many were reaped. */
int process_reap(void);

/* SIGCHLD handler: notes the event and wakes the main loop. */
void sig_child_handler(int signal, siginfo_t *info, void *context);

/* Block / unblock SIGCHLD for the calling thread. */
void process_suspend_sig(void);
void process_continue_sig(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_PROCESS_H */
