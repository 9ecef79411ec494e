/*
 * task.h - the task record: one periodic check with its stage functions,
 * parameters and run-time state.
 *
 * Every stage function takes the task and returns 0 for success, -1 for
 * failure. All tasks live in the static table of gdata.c and are touched
 * only by the main thread (the scheduler and the handlers it calls).
 */
#ifndef VIGILD_TASK_H
#define VIGILD_TASK_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct task;
typedef int (*task_fn)(struct task *task);

/* Bits of task.flags. */
#define TASK_INITIALISED   0x1u     /* set by the check's init (which clears TASK_REINIT) */
#define TASK_REINIT        0x2u     /* re-initialisation requested (SIGUSR1, child ended) */
#define TASK_ENABLED       0x4u     /* initialised, scheduled and cleaned up */
#define TASK_HAS_ACTIVE    0x8u     /* call `active` before each run */
#define TASK_HAS_CLEANUP   0x10u    /* call `cleanup` at exit */
#define TASK_HAS_SOURCE    0x20u
#define TASK_HAS_ANALYZE   0x40u
#define TASK_HAS_NOTIFY    0x80u
#define TASK_HAS_LOGGING   0x100u
#define TASK_HAS_ID        0x200u
#define TASK_HAS_INTERVAL  0x400u
#define TASK_HAS_MINFAIL   0x800u   /* the analysers test only thresholds whose bit is set */
#define TASK_HAS_MINWARN   0x1000u
#define TASK_HAS_MAXWARN   0x2000u
#define TASK_HAS_MAXFAIL   0x4000u
#define TASK_HAS_HYSTERESIS 0x8000u
#define TASK_HAS_DELAY     0x10000u
#define TASK_VALUE_VALID   0x20000u /* cleared before each run, set by exec on a good reading */
#define TASK_HAS_FORMAT    0x40000u
#define TASK_HAS_PARAMETER 0x80000u

/* ID of the tasks without a numbered issue ("CBnn"). */
#define TASK_ID_UNNUMBERED 99

/* States: -2 below minfail, -1 below minwarn, 0 OK, 1 above maxwarn, 2 above
 * maxfail. counter[state + 2] counts readings in a row for that candidate. */
#define TASK_COUNTER(task, state) ((task)->counter[(state) + 2])

struct task {
    struct task *next;
    struct task *prev;
    uint32_t flags;
    task_fn init;      /* once at start-up when enabled */
    task_fn active;    /* pre-check with TASK_HAS_ACTIVE; 0 skips this run */
    task_fn cleanup;   /* at exit with TASK_HAS_CLEANUP */
    task_fn exec;      /* takes one reading into `value` */
    const char *source;
    task_fn analyzer;
    const char *analyze;
    task_fn notifier;
    const char *notify;
    task_fn logger;
    const char *logging;
    const char *name;
    int32_t ID;        /* issue "CB%02d"; TASK_ID_UNNUMBERED is "CBnn" */
    int32_t index;     /* instance when several tasks share one ID */
    int32_t interval;  /* s */
    int32_t minfail;
    int32_t minwarn;
    int32_t maxwarn;
    int32_t maxfail;
    int32_t hysteresis;
    int32_t delay;     /* readings in a row a new state needs */
    const char *parameter;
    const char *format;
    time_t next_run;   /* wall clock, s since the epoch, of the next run (traced); 0 at start */
    int64_t due_ns;    /* CLOCK_MONOTONIC when the next run is due; 0 at start (due at once) */
    int32_t value;
    int32_t error;     /* errno of the last failed reading, 0 before each run */
    int32_t pid;       /* child started by the task, 0 when none */
    uint8_t counter[5];
    int8_t state;
    uint8_t do_analyze;
    uint8_t do_notify; /* set by the analyser, cleared by the notifier */
    uint8_t do_log;    /* set by the analyser, cleared by the logger stage */
    uint8_t do_logfile;/* 1: the log-file stage writes a record after each run */
};

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_TASK_H */
