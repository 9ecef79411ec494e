/*
 * analyzer.h - turn readings into task states: the analyser dispatcher and the two-state and threshold analysers.
 */
#ifndef VIGILD_ANALYZER_H
#define VIGILD_ANALYZER_H

#include "task.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Module start-up; traces only, returns 0. */
int analyzer_init(void);

/* Runs the task's analyser; its result, or -1 when it has none. */
int analyzer(struct task *task);

/*
 * The analysers work only when do_analyze is 1 and the value is valid. On a
 * change of state they store it, set do_log, and set do_notify when exactly
 * one of the old and the new state is 0. Each returns 0.
 *
 * bool_analyzer: readings 0 and 1 give states 0 and 2 after `delay`
 * readings in a row (at once without a delay); other readings change
 * nothing.
 * threshold_analyzer: thresholds with hysteresis and a delay of readings in
 * a row, see analyzer.c.
 * common_analyzer: the analyser named "common"; same as threshold_analyzer.
 */
int bool_analyzer(struct task *task);
int threshold_analyzer(struct task *task);
int common_analyzer(struct task *task);

/* Pure core of threshold_analyzer: the state a reading points at for a
 * task in its current state (the thresholds shifted by the hysteresis),
 * without touching the counters. */
int threshold_candidate(const struct task *task, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_ANALYZER_H */
