/*
 * logfile.h - the log file: a header block at start and after each
 * rotation, one tab-separated record per task run filtered by the log level,
 * rotation into bzip2 generations at the size limit. Main thread only.
 */
#ifndef VIGILD_LOGFILE_H
#define VIGILD_LOGFILE_H

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record state of a run without a valid reading: word "INV", level 2
 * (filtered like a warning), value "NaN". */
#define LOGFILE_STATE_INVALID 100

/* Once per process: takes the log-file setting (writing the "START" header
 * into a regular file that can be opened), the count, size and level.
 * A log file that cannot be created stays off for the run. Returns 0. */
int logfile_init(void);

/* The log-file stage: writes the task's record when do_logfile is 1.
 * Returns 0. */
int logfile_write_task(struct task *task);

/* Appends the task's record ("CB%02d\t%d\t<value or NaN>"). Returns 0. */
int logfile_exec(struct task *task);

/* Appends the "FINISHED" marker record. Returns 0. */
int logfile_cleanup(void);

/* Appends a header block to the file `name` (nothing when it cannot be
 * opened): "START" for the first header of the process, "ROTATE" after. */
void lf_header(const char *name);

/* Appends a task record (marker 0) with the word of `state`, or a marker
 * record (marker 1), flushes it, and rotates a regular file that reached
 * the size limit. */
void lf_print(int state, const char *text, int marker);

/* Word and level of a record state ("INV" and 0 = never filtered for a
 * state without a row). */
const char *logfile_state_word(int state, int *level);

/* Tests: forget the stream, name and header so that logfile_init() runs
 * again as in a new process. */
void logfile_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_LOGFILE_H */
