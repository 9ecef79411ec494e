/*
 * builtin/ethernet.c - the Ethernet checks: hardware (CB11: can the
 * interface's operstate file be opened?) and link (CB12: does it read
 * "up"?). Both take no reading while the wired network is not in use.
 * Main thread only.
 */
#include "builtin/ethernet.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "common.h"
#include "logger.h"
#include "network.h"

/* Turns an interface's state file into a task value of 0 (good) or 1 (bad) and words the outcome
   for syslog. ethernet_exec() tests the network gate, has ethernet_read() set the value and marks
   it valid only on success. ethernet_logger() picks its sentence and severity from the task's
   state, not from the value. */
int ethernet_init(struct task *task)
{
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    return 0;
}

/* Returns 0 with the value set, or an errno with the value untouched. A missing parameter or
   failed open leaves `file` NULL: a reading of 1 for ID 11, but EINVAL for ID 12. */
static int ethernet_read(struct task *task)
{
    char path[PATH_MAX];
    FILE *file = task->parameter && root_path(path, sizeof path, task->parameter) == 0 ? fopen(path, "re") : NULL;
    if (task->ID == 11) {
        task->value = file ? 0 : 1;
        if (file)
            fclose(file);
        return 0;
    }
    if (task->ID != 12) {
        if (file)
            fclose(file);
        return EINVAL;
    }
    if (!file)
        return EINVAL;
    char line[1024];
    /* fgets() returns NULL at end of file as well as on error; clearing errno keeps a stale code
       out, so an empty file reads as 1. */
    errno = 0;
    int result = 0;
    if (fgets(line, sizeof line, file))
        task->value = strncasecmp(line, "up", 2) == 0 ? 0 : 1;
    else if (ferror(file) && errno != 0)
        result = errno;
    else
        task->value = 1;
    fclose(file);
    return result;
}

int ethernet_exec(struct task *task)
{
    if (lan_enabled != 1) {
        network_task_off(task);
        task->error = ENONET;
        return -1;
    }
    task->do_logfile = 1;
    const int result = ethernet_read(task);
    if (result != 0) {
        TRACE(2, "%s FAILED!", task->ID == 11 ? "CB11" : "CB12");
        task->error = result;
        return -1;
    }
    task->flags |= TASK_VALUE_VALID;
    return 0;
}

int ethernet_logger(struct task *task)
{
    if (task->do_log != 1)
        return 0;
    /* Cleared before the ID is examined, so the request is used up even when no sentence matches. */
    task->do_log = 0;
    const char *sentence;
    const int failed = task->state != 0;
    if (task->ID == 11)
        sentence = failed ? "Ethernet hardware not available or not usable."
                          : "Ethernet hardware available and usable.";
    else if (task->ID == 12)
        sentence = failed ? "Ethernet connection could not be established."
                          : "Ethernet connection is established.";
    else
        return 0;
    char text[1024];
    logger_format_id(text, sizeof text, task);
    const size_t length = strlen(text);
    snprintf(text + length, sizeof text - length, "value: %d %s", task->value, sentence);
    logger_syslog(failed ? 2 : 0, text);
    return 0;
}
