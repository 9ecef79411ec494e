/*
 * builtin/internet.h - the internet check.
 */
#ifndef VIGILD_BUILTIN_INTERNET_H
#define VIGILD_BUILTIN_INTERNET_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

int internet_init(struct task *task);
int internet_exec(struct task *task);


#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_INTERNET_H */
