/*
 * builtin/wireless.h - the wireless check.
 */
#ifndef VIGILD_BUILTIN_WIRELESS_H
#define VIGILD_BUILTIN_WIRELESS_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

int wireless_init(struct task *task);
int wireless_exec(struct task *task);
int wireless_logger(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_WIRELESS_H */
