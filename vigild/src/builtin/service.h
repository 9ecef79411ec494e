/*
 * builtin/service.h - the service check.
 */
#ifndef VIGILD_BUILTIN_SERVICE_H
#define VIGILD_BUILTIN_SERVICE_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

int service_init(struct task *task);
int service_exec(struct task *task);
int service_logger(struct task *task);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_SERVICE_H */
