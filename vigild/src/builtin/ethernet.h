/*
 * builtin/ethernet.h - the ethernet check.
 */
#ifndef VIGILD_BUILTIN_ETHERNET_H
#define VIGILD_BUILTIN_ETHERNET_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ethernet_exec() fills the task's value and ethernet_logger() reports it; both choose their check
   by the task's ID. */
int ethernet_init(struct task *task);
int ethernet_exec(struct task *task);
int ethernet_logger(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_ETHERNET_H */
