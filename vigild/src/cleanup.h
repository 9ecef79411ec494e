/*
 * cleanup.h - the exit sequence.
 */
#ifndef VIGILD_CLEANUP_H
#define VIGILD_CLEANUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calls `cleanup` of every enabled task that has one (TASK_HAS_CLEANUP),
 * then writes the "FINISHED" record of the log file. Main thread, outside
 * any signal handler. Returns 0. */
int cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_CLEANUP_H */
