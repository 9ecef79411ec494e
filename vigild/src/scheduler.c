/*
 * scheduler.c - the main loop of the daemon.
 */
#include "scheduler.h"

#include <stdlib.h>

#include "analyzer.h"
#include "cleanup.h"
#include "common.h"
#include "dbus-srv.h"
#include "executer.h"
#include "gdata.h"
#include "logfile.h"
#include "logger.h"
#include "network.h"
#include "notifier.h"
#include "process.h"
#include "requests.h"
#include "timer.h"

/* Drives the daemon from one endless loop on the main thread. Each round reads both clocks, lets
   scheduler_pass run the due tasks through their stages, sends the issues over D-Bus and waits for
   the next tick. Signal handlers only leave requests behind; scheduler_service_signals acts on
   them between tasks and around the wait, so an exit request does not cut a task short. timer_init
   has to run before scheduler, which blocks SIGALRM with the set filled there. */
static void time_of_day(time_t t, int *h, int *m, int *s)
{
    struct tm local;
    if (!localtime_r(&t, &local)) {
        *h = *m = *s = 0;
        return;
    }
    *h = local.tm_hour;
    *m = local.tm_min;
    *s = local.tm_sec;
}

time_t scheduler_next_run(int32_t interval, time_t now)
{
    /* Also keeps the division below from dividing by zero. */
    if (interval <= 0)
        return 0;
    /* The integer division rounds down: interval 60 at 125 gives 60 * 2 + 60 = 180. At exactly 120
       it gives 180 too, so the result is later than now. */
    return (time_t)interval * (now / interval) + interval;
}

void scheduler_service_signals(void)
{
    if (requests_take_reinit()) {
        TRACE(2, "re-initialisation requested");
        for (struct task *t = gdata_get_task_head(); t; t = t->next)
            t->flags |= TASK_REINIT;
    }
    process_reap();
    const int signal = requests_exit_signal();
    if (signal) {
        TRACE(1, "signal %d: terminating", signal);
        cleanup();
        exit(1);
    }
}

void scheduler_run_task(struct task *task)
{
    /* Both resets come before the reading, so the later stages cannot take an old error or value
       for a new one. */
    task->error = 0;
    task->flags &= ~TASK_VALUE_VALID;
    executer(task);
    analyzer(task);
    notifier(task);
    logger(task);
    logfile_write_task(task);
}

#define NS_PER_S 1000000000LL
/* The two clocks are read one after the other: a task counts as due this
 * much before its time (far less than a tick). */
#define DUE_SLACK_NS 1000000LL

static int64_t ns_of(const struct timespec *t)
{
    return (int64_t)t->tv_sec * NS_PER_S + t->tv_nsec;
}

void scheduler_clock(struct pass_time *now)
{
    clock_gettime(CLOCK_MONOTONIC, &now->mono);
    clock_gettime(CLOCK_REALTIME, &now->wall);
}

/* The next run on the wall clock, and when that is on the monotonic clock:
 * as far from now as the wall clock's next multiple of the interval. */
static void set_next_run(struct task *t, const struct pass_time *now)
{
    t->next_run = scheduler_next_run(t->interval, now->wall.tv_sec);
    if (t->next_run == 0) {
        t->due_ns = 0;
        return;
    }
    /* With the wall clock at 125.3 s, the monotonic clock at 50.0 s and an interval of 60, the
       next run at 180 is 54.7 s away, so it is due at 104.7 s. */
    t->due_ns = ns_of(&now->mono) + ((int64_t)t->next_run * NS_PER_S - ns_of(&now->wall));
}

int scheduler_pass(struct task *head, const struct pass_time *now)
{
    const int64_t mono_ns = ns_of(&now->mono);
    int run = 0;
    for (struct task *t = head; t; t = t->next) {
        /* A due_ns of 0, as at start or with an interval of 0 or below, passes this test in every
           round. */
        if (!(t->flags & TASK_ENABLED) || t->due_ns - DUE_SLACK_NS > mono_ns)
            continue;
        /* A task held back here keeps its old due time and is asked again in the next pass. */
        if ((t->flags & TASK_HAS_ACTIVE) && t->active && t->active(t) == 0)
            continue;
        scheduler_run_task(t);
        /* Counts from the start of the pass, not from the end of the task; if the stages outlast
           the interval, the task is due again in the next pass. */
        set_next_run(t, now);
        int h, m, s;
        time_of_day(t->next_run, &h, &m, &s);
        TRACE(2, "%s: next_run: %02d:%02d:%02d", t->source, h, m, s);
        run++;
        scheduler_service_signals();
    }
    return run;
}

void scheduler(void)
{
    timer_suspend();
    for (;;) {
        struct pass_time now;
        scheduler_clock(&now);
        scheduler_service_signals();
        network_check();
        int h, m, s;
        time_of_day(now.wall.tv_sec, &h, &m, &s);
        TRACE(2, "RUN: at %02d:%02d:%02d", h, m, s);
        scheduler_pass(gdata_get_task_head(), &now);
        d_bus_srv_send_issues(now.wall.tv_sec);
        /* A wake-up by another handler returns non-zero: its request is served and the wait
           resumes without a pass. Only a tick leads to the next round. */
        do
            scheduler_service_signals();
        while (runrun_wait() != 0);
    }
}
