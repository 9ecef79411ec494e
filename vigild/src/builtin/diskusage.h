/*
 * builtin/diskusage.h - free disk space check (issue CB22, indexes 0 to 7): space available to unprivileged users in percent of the file system named by the parameter.
 */
#ifndef VIGILD_BUILTIN_DISKUSAGE_H
#define VIGILD_BUILTIN_DISKUSAGE_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mark the task initialised; 0. */
int diskusage_init(struct task *task);
/* One reading into `value`; 0, or -1 with `error`. A regular file at the
 * parameter is read as one line "x x total free available ..." (fixtures),
 * anything else through statvfs. */
int diskusage_exec(struct task *task);
/* Pure: available share of the largest of the three counts, nearest whole
 * percent with an exact half rounded up; 0, or 22 when all are 0. */
int diskusage_percent(unsigned long long total, unsigned long long free_blocks,
                      unsigned long long available, int32_t *percent);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_DISKUSAGE_H */
