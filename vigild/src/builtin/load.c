/*
 * builtin/load.c - the load check: CPU load from the kernel's cumulative
 * counters, and the load logger started when a load task leaves OK.
 *
 * Both load tasks (CB31, CB32) share the counters: the first task of a pass
 * that finds at least 100 new clock ticks computes the load, the second
 * takes the same value. Counters are 64-bit: the kernel's totals pass 2^31
 * ticks after a few months of uptime.
 *
 * The load logger (the task's parameter, "/usr/bin/load_logger -t 10 -c 120
 * -d /var/lib/evse/vigild/" by default) runs at most once at a time for both
 * tasks, in a session and process group of its own, which load_cleanup()
 * ends at exit. Its argument vector and environment are built before the
 * fork: the child only calls async-signal-safe functions up to execve().
 *
 * Main thread only.
 */
#include "builtin/load.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common.h"
#include "gdata.h"
#include "logger.h"
#include "process.h"
#include "timer.h"

#define STAT_FILE "/proc/stat"
#define PARAM_FIELDS 8

static int64_t prev_user, prev_system, prev_idle;
static int32_t last_load;
static int load_first_init = 1;
/* A child was started and its end has not been taken note of (cleared by
 * the re-initialisation bit). */
static int load_child_started;
/* The task whose child runs; its `pid` is 0 once the child was reaped. */
static struct task *child_task;

/* Everything the child needs, prepared before the fork. */
struct load_command {
    char program[PATH_MAX];
    char name[NAME_MAX + 1];
    char count[32];
    char period[32];
    char directory[PATH_MAX];
    char identifier[32];
    char *argv[10];
    char *envp[2];
};

static char path_entry[] = "PATH=/usr/bin:/usr/sbin";

int load_read_values(int64_t *user, int64_t *system, int64_t *idle)
{
    char path[PATH_MAX];
    FILE *file = root_path(path, sizeof path, STAT_FILE) == 0 ? fopen(path, "re") : NULL;
    if (!file) {
        TRACE(2, "fopen()");
        return -1;
    }
    char line[1024];
    const int read_ok = fgets(line, 1023, file) != NULL;
    fclose(file);
    if (!read_ok) {
        TRACE(2, "fgets()");
        return -1;
    }
    char *fields[11];
    if (str_tokenize(line, fields, 11) < 5) {
        TRACE(2, "strsplit()");
        return -1;
    }
    *user = strtoll(fields[1], NULL, 10);
    *system = strtoll(fields[3], NULL, 10);
    *idle = strtoll(fields[4], NULL, 10);
    return 0;
}

int load_init(struct task *task)
{
    if (load_first_init && load_read_values(&prev_user, &prev_system, &prev_idle) != 0)
        prev_user = prev_system = prev_idle = 0;
    load_child_started = 0;
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    load_first_init = 0;
    return 0;
}

int load_exec(struct task *task)
{
    TRACE(2, "CB%02d", task->ID);
    if (task->flags & TASK_REINIT) {
        task->flags &= ~TASK_REINIT;
        load_child_started = 0;
    }
    int64_t user, system, idle;
    if (load_read_values(&user, &system, &idle) != 0) {
        TRACE(2, "CB%02d FAILED!", task->ID);
        task->error = -1;
        return -1;
    }
    const int64_t total = (user - prev_user) + (system - prev_system) + (idle - prev_idle);
    if (total > 99) {
        const int64_t idle_pct = (idle - prev_idle) * 100 / total;
        const int64_t user_pct = (user - prev_user) * 100 / total;
        const int64_t system_pct = (system - prev_system) * 100 / total;
        TRACE(2, "user: %6.2f system: %6.2f idle: %6.2f -- avg_load: %6.2f", (double)user_pct, (double)system_pct,
              (double)idle_pct, (double)(100 - idle_pct));
        prev_user = user;
        prev_system = system;
        prev_idle = idle;
        last_load = (int32_t)(100 - idle_pct);
    } else if (total < 0) {
        /* The totals went back (CPUs taken offline): start again from here. */
        prev_user = user;
        prev_system = system;
        prev_idle = idle;
    }
    task->value = last_load;
    task->flags |= TASK_VALUE_VALID;
    return 0;
}

/* Copies `value` into `target` (size `size`); -1 when it does not fit. */
static int copy_text(char *target, size_t size, const char *value)
{
    const int n = snprintf(target, size, "%s", value);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* Fills the child's argument vector: name -c N -t N -d DIR -i CBnn[i]; the
 * parameter's -c, -d and -t replace the defaults (150, 6, the log file's
 * directory). 0, or -1 for a parameter that cannot be used. */
static int load_prepare_command(const struct task *task, struct load_command *command)
{
    memset(command, 0, sizeof *command);
    char copy[PATH_MAX * 2];
    if (!task->parameter || copy_text(copy, sizeof copy, task->parameter) != 0)
        return -1;
    char *fields[PARAM_FIELDS];
    const int count = str_tokenize(copy, fields, PARAM_FIELDS);
    if (count < 1 || root_path(command->program, sizeof command->program, fields[0]) != 0)
        return -1;
    const char *slash = strrchr(fields[0], '/');
    if (copy_text(command->name, sizeof command->name, slash ? slash + 1 : fields[0]) != 0)
        return -1;

    copy_text(command->count, sizeof command->count, "150");
    copy_text(command->period, sizeof command->period, "6");
    const char *logfile = gdata_get_logfile();
    const char *last = logfile ? strrchr(logfile, '/') : NULL;
    if (last && last != logfile)
        snprintf(command->directory, sizeof command->directory, "%.*s", (int)(last - logfile), logfile);
    else
        copy_text(command->directory, sizeof command->directory, last ? "/" : ".");

    for (int i = 1; i < count; ++i) {
        const char *field = fields[i];
        if (field[0] != '-' || !field[1] || !strchr("cdt", field[1]))
            continue;
        const char *value = field[2] ? field + 2 : (i + 1 < count ? fields[++i] : NULL);
        if (!value)
            continue;
        char *target = field[1] == 'c' ? command->count : field[1] == 't' ? command->period : command->directory;
        const size_t size = field[1] == 'd' ? sizeof command->directory : sizeof command->count;
        if (copy_text(target, size, value) != 0)
            return -1;
    }
    if (task->ID == TASK_ID_UNNUMBERED)
        snprintf(command->identifier, sizeof command->identifier, "CBnn[%d]", task->index);
    else
        snprintf(command->identifier, sizeof command->identifier, "CB%02d[%d]", task->ID, task->index);

    char **argv = command->argv;
    argv[0] = command->name;
    argv[1] = "-c";
    argv[2] = command->count;
    argv[3] = "-t";
    argv[4] = command->period;
    argv[5] = "-d";
    argv[6] = command->directory;
    argv[7] = "-i";
    argv[8] = command->identifier;
    argv[9] = NULL;
    command->envp[0] = path_entry;
    command->envp[1] = NULL;
    return 0;
}

/* In the child: a session of its own, the signal mask and SIGPIPE back to
 * their defaults, then the program. Async-signal-safe calls only. */
static void exec_child(const struct load_command *command)
{
    setsid();
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execve(command->program, command->argv, command->envp);
    static const char failed[] = "load_logger: exec failed\n";
    if (write(STDERR_FILENO, failed, sizeof failed - 1) < 0) {
        /* nothing more to do */
    }
    _exit(1);
}

/* Whether a load-logger child of either task still runs. */
static int child_running(void)
{
    return load_child_started || (child_task && child_task->pid != 0);
}

int load_logger(struct task *task)
{
    if (task->do_log == 0)
        return 0;
    threshold_logger(task);
    if (task->state == 0 || !task->parameter || task->pid != 0 || child_running())
        return 0;

    static struct load_command command;
    if (load_prepare_command(task, &command) != 0) {
        TRACE(2, "unusable parameter \"%s\"", task->parameter);
        return -1;
    }
    TRACE(2, "execve(\"%s\", [\"%s\", \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", \"%s\"])",
          command.program, command.argv[0], command.argv[1], command.argv[2], command.argv[3], command.argv[4],
          command.argv[5], command.argv[6], command.argv[7], command.argv[8]);

    process_suspend_sig();
    const pid_t pid = fork();
    if (pid < 0) {
        TRACE(2, "fork failed: %s", strerror(errno));
        process_continue_sig();
        return -1;
    }
    if (pid == 0)
        exec_child(&command);

    TRACE(2, "fork: parent: pid: %d child: %d param: \"%s\"", (int)getpid(), (int)pid, task->parameter);
    task->pid = pid;
    load_child_started = 1;
    child_task = task;
    process_add(pid, task);
    task->flags |= TASK_HAS_CLEANUP;
    task->cleanup = load_cleanup;
    process_continue_sig();
    return 0;
}

int load_cleanup(struct task *task)
{
    TRACE(2, "pid: %d", task->pid);
    if (task->pid != 0) {
        /* The whole group: the logger and whatever it started. Before its
         * setsid() the child is not a group leader yet: signal it alone. */
        if (kill(-task->pid, SIGTERM) != 0)
            kill(task->pid, SIGTERM);
        task->pid = 0;
    }
    return 0;
}

void load_reset(void)
{
    prev_user = prev_system = prev_idle = 0;
    last_load = 0;
    load_first_init = 1;
    load_child_started = 0;
    child_task = NULL;
}
