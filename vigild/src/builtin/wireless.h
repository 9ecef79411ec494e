/*
 * builtin/wireless.h - the Wi-Fi checks on the station interface (CB01
 * hardware, CB02 link, CB04 link quality, CB09 signal level).
 */
#ifndef VIGILD_BUILTIN_WIRELESS_H
#define VIGILD_BUILTIN_WIRELESS_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the task's entry (IDs 1, 2, 4, 9 only) and installs
 * wireless_active(). 0, or -1 (the task then fails every run with 22). */
int wireless_init(struct task *task);
/* One reading by the task's ID; none while Wi-Fi is off (error ENONET). */
int wireless_exec(struct task *task);
/* Syslog text on a change of state. */
int wireless_logger(struct task *task);
/* The pre-check: always 1. */
int wireless_active(struct task *task);
/* 1 when both entries exist with equal ID and index. */
int wp_cmp(const void *a, const void *b);

/* Tests: drops every entry. */
void wireless_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_WIRELESS_H */
