/*
 * builtin/load.h - the load check (CB31, CB32): CPU load in percent from
 * /proc/stat, and the load logger started when a load task leaves OK.
 */
#ifndef VIGILD_BUILTIN_LOAD_H
#define VIGILD_BUILTIN_LOAD_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first call primes the counters. Returns 0. */
int load_init(struct task *task);
/* value: the load (%) over the last >= 100 clock ticks, shared by both
 * tasks. -1 with error -1 when /proc/stat cannot be read. */
int load_exec(struct task *task);
/* After each run: the syslog message when do_log is 1, and the load logger
 * when the state changed to not OK and no logger runs. 0, or -1 when the
 * child could not be forked. */
int load_logger(struct task *task);
/* At exit: SIGTERM to the logger's process group. Returns 0. */
int load_cleanup(struct task *task);

/* User, system and idle ticks of the cpu line of /proc/stat; 0 or -1. */
int load_read_values(int64_t *user, int64_t *system, int64_t *idle);

/* Tests: the start state of the module. */
void load_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_LOAD_H */
