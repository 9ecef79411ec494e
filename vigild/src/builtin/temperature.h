/*
 * builtin/temperature.h - CPU temperature check (issue CB20): the thermal zone file named by the task's parameter, in thousandths of a degree Celsius.
 */
#ifndef VIGILD_BUILTIN_TEMPERATURE_H
#define VIGILD_BUILTIN_TEMPERATURE_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mark the task initialised (clears the re-init request); 0. */
int temperature_init(struct task *task);
/* One reading in degrees Celsius into `value`; 0, or -1 with `error` (the
 * errno of the open, or 22 for a line without a number). */
int temperature_exec(struct task *task);
/* Pure: degrees from a line of the thermal file (rounded as
 * (milli + 499) / 1000, truncated); 0, or 22 when the line does not start
 * with a finite number in range. */
int temperature_parse(const char *line, int32_t *degrees);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_TEMPERATURE_H */
