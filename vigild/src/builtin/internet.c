/*
 * builtin/internet.c - the Internet checks: the error figure of the Ethernet
 * (CB10, "eth0") and Wi-Fi station (CB13, "wlan0sta") interfaces from the
 * kernel's totals in /proc/net/dev:
 *
 *   value = 100 * (errors + packets / 50 - 1) / packets
 *
 * with packets = received + sent, errors = receive errors + received drops +
 * send errors + send drops; integer arithmetic in 64 bits (the totals pass
 * 2^32 on a busy link). Each takes no reading while its network is not in
 * use. Main thread only.
 */
#include "builtin/internet.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common.h"
#include "network.h"

#define NET_DEV_FILE "/proc/net/dev"
/* Counters after the interface name that a line must have. */
#define NET_DEV_FIELDS 16

int internet_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

int32_t internet_error_figure(uint64_t packets, uint64_t errors)
{
    const int64_t figure = 100 * ((int64_t)errors + (int64_t)(packets / 50) - 1) / (int64_t)packets;
    return figure > INT32_MAX ? INT32_MAX : figure < INT32_MIN ? INT32_MIN : (int32_t)figure;
}

/* The interface's figure into `value`; 0 or an errno. The name ends at the
 * first ":" (the kernel glues a long receive byte count to it). */
static int interface_read(const char *interface, int32_t *value)
{
    char path[PATH_MAX];
    FILE *file = root_path(path, sizeof path, NET_DEV_FILE) == 0 ? fopen(path, "re") : NULL;
    if (!file)
        return errno ? errno : ENOENT;
    char line[1024];
    int result = ENOENT;
    while (fgets(line, sizeof line, file)) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        char *name = line + strspn(line, " \t");
        char *fields[NET_DEV_FIELDS];
        if (!*name || strcasecmp(name, interface) != 0 || str_tokenize(colon + 1, fields, NET_DEV_FIELDS) < 12)
            continue;
        const uint64_t packets = strtoull(fields[1], NULL, 10) + strtoull(fields[9], NULL, 10);
        const uint64_t errors = strtoull(fields[2], NULL, 10) + strtoull(fields[3], NULL, 10) +
                                strtoull(fields[10], NULL, 10) + strtoull(fields[11], NULL, 10);
        if (packets == 0) {
            result = ENOENT;
        } else {
            *value = internet_error_figure(packets, errors);
            result = 0;
        }
        break;
    }
    fclose(file);
    return result;
}

int internet_exec(struct task *task)
{
    const int gate = task->ID == 10 ? lan_enabled : task->ID == 13 ? wifi_enabled : 1;
    if (gate != 1) {
        network_task_off(task);
        return 0;
    }
    task->do_logfile = 1;
    const int result = task->parameter ? interface_read(task->parameter, &task->value) : EINVAL;
    if (result != 0) {
        TRACE(2, "%s FAILED!", task->ID == 10 ? "CB10" : "CB13");
        task->error = result;
        return -1;
    }
    task->flags |= TASK_VALUE_VALID;
    TRACE(2, "%s: %d", task->parameter, task->value);
    return 0;
}
