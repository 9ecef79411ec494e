/*
 * builtin/wearout.h - eMMC wear check (issue CB07): the life-time estimate of the EXT_CSD register read with MMC_IOC_CMD from the device named by the parameter.
 */
#ifndef VIGILD_BUILTIN_WEAROUT_H
#define VIGILD_BUILTIN_WEAROUT_H

#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEAROUT_EXT_CSD_SIZE 512

/* Mark the task initialised; 0. */
int wearout_init(struct task *task);
/* One reading (percent of the life time used, in steps of 10) into
 * `value`; 0, or -1 with `error` (errno of open or ioctl, or 22). */
int wearout_exec(struct task *task);
/*
 * Pure: decodes a 512-byte EXT_CSD register. Revision (byte 192) below 7
 * gives 22. Life-time estimates A and B (low four bits of bytes 268 and
 * 269): the larger one m gives 10 * m for 0..10, and 100 for 11 (life time
 * exceeded); a reserved code (12..15) in either gives 22. Returns 0 or 22.
 */
int wearout_decode(const uint8_t ext_csd[WEAROUT_EXT_CSD_SIZE], int32_t *percent);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_BUILTIN_WEAROUT_H */
