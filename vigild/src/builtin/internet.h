/*
 * builtin/internet.h - the Internet checks (CB10 over Ethernet, CB13 over
 * Wi-Fi): the error figure of an interface from /proc/net/dev.
 */
#ifndef VIGILD_BUILTIN_INTERNET_H
#define VIGILD_BUILTIN_INTERNET_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

int internet_init(struct task *task);
/* value: the error figure of the interface named by the parameter. No
 * reading (and no log-file record) while its network is off; -1 with
 * error ENOENT for an interface that is missing or has no packets. */
int internet_exec(struct task *task);

/* 100 * (errors + packets / 50 - 1) / packets in 64-bit integers, limited
 * to the int32_t range; `packets` must not be 0. */
int32_t internet_error_figure(uint64_t packets, uint64_t errors);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_INTERNET_H */
