/*
 * builtin/bluetooth.h - the bluetooth check.
 */
#ifndef VIGILD_BUILTIN_BLUETOOTH_H
#define VIGILD_BUILTIN_BLUETOOTH_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Init marks the task initialised, exec stores a reading in it, and logger reports that while
   do_log is 1. */
int bluetooth_init(struct task *task);
int bluetooth_exec(struct task *task);
int bluetooth_logger(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_BLUETOOTH_H */
