/*
 * builtin/memoryusage.h - free main memory check (issue CB21): MemFree in percent of MemTotal from /proc/meminfo.
 */
#ifndef VIGILD_BUILTIN_MEMORYUSAGE_H
#define VIGILD_BUILTIN_MEMORYUSAGE_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mark the task initialised; 0. */
int memoryusage_init(struct task *task);
/* One reading (percent free) into `value`; 0, or -1 with `error` (errno of
 * the open, or 22 when MemTotal is missing or 0). */
int memoryusage_exec(struct task *task);
/* Pure: (100 * free + total / 2 - 1) / total, nearest whole percent with an
 * exact half rounded down; 0, or 22 for a total of 0 or below, a negative
 * free amount or one too large to scale. */
int memoryusage_percent(long long total, long long free_kb, int32_t *percent);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_MEMORYUSAGE_H */
