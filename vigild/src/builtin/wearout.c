/*
 * builtin/wearout.c - eMMC life-time estimate from the EXT_CSD register.
 */
#include "builtin/wearout.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/mmc/ioctl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common.h"

/* JEDEC eMMC: EXT_CSD byte offsets and the SEND_EXT_CSD command. */
#define EXT_CSD_REV 192
#define EXT_CSD_LIFE_TIME_EST_A 268
#define EXT_CSD_LIFE_TIME_EST_B 269
#define EXT_CSD_REV_EMMC_5_0 7
#define MMC_SEND_EXT_CSD 8
/* R1 response, addressed data transfer: present, CRC, opcode (SPI and native). */
#define MMC_RSP_R1_ADTC 0xb5
#define LIFE_TIME_EXCEEDED 0x0b

/* Opens no device; an absent or unsuitable one shows up as the error of a wearout_exec() run. */
int wearout_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

/* Percent used of one estimate, or -1 for a reserved code. */
static int life_time_percent(uint8_t code)
{
    /* The upper four bits are dropped, so 0x13 counts as code 3 and gives 30. */
    code &= 0x0f;
    if (code <= 10)
        return 10 * code;
    if (code == LIFE_TIME_EXCEEDED)
        return 100;
    return -1;
}

int wearout_decode(const uint8_t ext_csd[WEAROUT_EXT_CSD_SIZE], int32_t *percent)
{
    /* Checked before the estimates are used: without it, zero bytes in an older register would
       pass as 0 percent used. */
    if (ext_csd[EXT_CSD_REV] < EXT_CSD_REV_EMMC_5_0)
        return EINVAL;
    const int a = life_time_percent(ext_csd[EXT_CSD_LIFE_TIME_EST_A]);
    const int b = life_time_percent(ext_csd[EXT_CSD_LIFE_TIME_EST_B]);
    /* One reserved code spoils the reading even if the other is usable. Codes 3 and 5 give 30 and
       50, and 50 is reported. */
    if (a < 0 || b < 0)
        return EINVAL;
    *percent = a > b ? a : b;
    return 0;
}

static int wearout_read(const struct task *task, int32_t *percent)
{
    char path[PATH_MAX];
    if (root_path(path, sizeof(path), task->parameter) != 0)
        return errno;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    uint8_t ext_csd[WEAROUT_EXT_CSD_SIZE];
    /* A register left at zero has revision 0, which wearout_decode() refuses, so stack contents
       can't be taken for a reading. */
    memset(ext_csd, 0, sizeof(ext_csd));
    struct mmc_ioc_cmd command;
    memset(&command, 0, sizeof(command));
    command.write_flag = 0;
    command.opcode = MMC_SEND_EXT_CSD;
    command.arg = 0;
    command.flags = MMC_RSP_R1_ADTC;
    command.blksz = WEAROUT_EXT_CSD_SIZE;
    command.blocks = 1;
    /* Puts the buffer's address into the command; the kernel fills ext_csd through it during the
       ioctl. */
    mmc_ioc_cmd_set_data(command, ext_csd);
    const int result = ioctl(fd, MMC_IOC_CMD, &command);
    /* Saved before close(), which may overwrite errno. */
    const int error = result < 0 ? errno : 0;
    close(fd);
    if (error)
        return error;
    return wearout_decode(ext_csd, percent);
}

int wearout_exec(struct task *task)
{
    /* Cleared first, so a failed run keeps the old value but marks it as not valid. */
    task->flags &= ~TASK_VALUE_VALID;
    int32_t percent = 0;
    const int error = wearout_read(task, &percent);
    if (error) {
        task->error = error;
        TRACE(2, "reading wearout FAILED! (%d)", error);
        return -1;
    }
    task->value = percent;
    task->flags |= TASK_VALUE_VALID;
    TRACE(2, "%s: %d%%", task->parameter, (int)percent);
    return 0;
}
