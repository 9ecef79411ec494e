/*
 * builtin/load.h - the load check.
 */
#ifndef VIGILD_BUILTIN_LOAD_H
#define VIGILD_BUILTIN_LOAD_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

int load_init(struct task *task);
int load_exec(struct task *task);
int load_logger(struct task *task);
int load_cleanup(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_LOAD_H */
