/*
 * logger.h - syslog messages on changes of a task's state.
 *
 * The checks with loggers of their own (bluetooth, ethernet, wireless,
 * service, load) build their texts with logger_format_id() and write them
 * with logger_syslog(). Main thread only.
 */
#ifndef VIGILD_LOGGER_H
#define VIGILD_LOGGER_H

#include <stddef.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Once per process: passes the severity level through its setter and opens
 * syslog as "vigild" (LOG_PID | LOG_CONS, LOG_DAEMON). Returns 0. */
int logger_init(void);

/* Runs the task's logger and then clears do_log; the logger's result, or
 * -1 (do_log untouched) when the task has none. */
int logger(struct task *task);

/*
 * Writes "[<severity word>] <text>" to syslog at the priority of `state`
 * (-2, 2: 3 "failed"; -1, 1: 4 "warning"; 0: 5 "notice"; 3: 4 "warning";
 * 4: 3 "fail") when that priority is not above the severity level. Nothing
 * before logger_init() or for a state without a row.
 */
void logger_syslog(int state, const char *text);

/* "ID: CB%02d[%d]: " (or "ID: CBnn[%d]: ") into `buffer`, always
 * terminated. */
void logger_format_id(char *buffer, size_t size, const struct task *task);

/*
 * Expands the task's `format` into `buffer` (always terminated): "%P" the
 * parameter, "%D" "at"/"below"/"above", "%T" "normal" or the threshold of
 * the state, "%%" a "%"; a "%" with any other character drops both. A
 * replacement that does not fit is left out. -1 when the task has no
 * format, else 0.
 */
int logger_format(char *buffer, size_t size, const struct task *task);

/* Syslog logger for threshold states (when do_log is 1); clears do_log.
 * common_logger does the same. Return 0. */
int threshold_logger(struct task *task);
int common_logger(struct task *task);

/* The threshold a state was entered by: minfail (-2), minwarn (-1), maxwarn
 * (1), maxfail (any other). */
int32_t logger_state_threshold(const struct task *task, int state);

/* Seam for tests: receives (priority, message) instead of syslog(3). NULL
 * restores syslog. */
typedef void (*logger_syslog_fn)(int priority, const char *message);
void logger_set_syslog(logger_syslog_fn sink);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_LOGGER_H */
