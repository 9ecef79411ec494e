/*
 * builtin/service.h - the service check: whether the systemd units named by
 * the task's parameter are running (issue CB23).
 */
#ifndef VIGILD_BUILTIN_SERVICE_H
#define VIGILD_BUILTIN_SERVICE_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time-out of one call to systemd (µs). */
#define SERVICE_CALL_TIMEOUT_US 2000000u

/* Builds the list of watched units from the parameter (their LoadState).
 * 0, or -1 when systemd could not be asked; later runs try again. */
int service_init(struct task *task);
/* value 1 when a watched unit is not active/activating (or cannot be read),
 * else 0. While the list is not built: no valid reading, error ENOTCONN,
 * -1. */
int service_exec(struct task *task);
/* Syslog text on a change of state ("... Service: b is not running"). */
int service_logger(struct task *task);

/* The unit name as a label of a systemd object path ("1abc" -> "_31abc"),
 * newly allocated; NULL for NULL or without memory. */
char *service_path_escape(const char *name);

/* Tests: the call time-out, and the start state (no list, no connection). */
void service_set_call_timeout(uint64_t timeout_us);
void service_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_SERVICE_H */
