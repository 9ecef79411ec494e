/*
 * analyzer.c - readings into task states.
 *
 * The threshold analyser counts, for each candidate state, the readings in
 * a row that pointed at it; a candidate becomes the state when its counter
 * reaches the task's delay. A state is left only when the reading has moved
 * the hysteresis beyond the threshold that entered it.
 */
#include "analyzer.h"

#include "common.h"

int analyzer_init(void)
{
    TRACE(2, "INIT done");
    return 0;
}

int analyzer(struct task *task)
{
    if (!task->analyzer) {
        TRACE(3, "%s: no analyzer", task->name);
        return -1;
    }
    return task->analyzer(task);
}

static int ready(const struct task *task)
{
    return task->do_analyze == 1 && (task->flags & TASK_VALUE_VALID);
}

/* The change rule every analyser ends with. */
static void change_state(struct task *task, int new_state)
{
    if (new_state == task->state)
        return;
    TRACE(2, "%s(CB%02d[%d]): state %d -> %d (value %d)", task->name, (int)task->ID,
          (int)task->index, task->state, new_state, (int)task->value);
    if ((task->state == 0) != (new_state == 0))
        task->do_notify = 1;
    task->state = (int8_t)new_state;
    task->do_log = 1;
}

/* A candidate whose counter was just raised is taken once it reached the
 * delay (at once for a task without one). */
static int taken(const struct task *task, uint8_t count)
{
    return !(task->flags & TASK_HAS_DELAY) || count >= task->delay;
}

int bool_analyzer(struct task *task)
{
    TRACE(3, "%s: value %d", task->name, (int)task->value);
    if (!ready(task))
        return 0;
    int new_state;
    if (task->value == 1) {
        TASK_COUNTER(task, 0) = 0;
        TASK_COUNTER(task, 2)++;
        if (!taken(task, TASK_COUNTER(task, 2)))
            return 0;
        new_state = 2;
    } else if (task->value == 0) {
        TASK_COUNTER(task, 2) = 0;
        TASK_COUNTER(task, 0)++;
        if (!taken(task, TASK_COUNTER(task, 0)))
            return 0;
        new_state = 0;
    } else {
        return 0;
    }
    change_state(task, new_state);
    return 0;
}

int threshold_candidate(const struct task *task, int32_t value)
{
    const int64_t h = (task->flags & TASK_HAS_HYSTERESIS) ? task->hysteresis : 0;
    int64_t minfail = task->minfail;
    int64_t minwarn = task->minwarn;
    int64_t maxwarn = task->maxwarn;
    int64_t maxfail = task->maxfail;
    switch (task->state) {
    case -2: minfail += h; minwarn += h; break;
    case -1: minwarn += h; break;
    case 1: maxwarn -= h; break;
    case 2: maxfail -= h; maxwarn -= h; break;
    default: break;
    }
    if ((task->flags & TASK_HAS_MINFAIL) && value <= minfail)
        return -2;
    if ((task->flags & TASK_HAS_MINWARN) && value <= minwarn)
        return -1;
    if ((task->flags & TASK_HAS_MAXFAIL) && value >= maxfail)
        return 2;
    if ((task->flags & TASK_HAS_MAXWARN) && value >= maxwarn)
        return 1;
    return 0;
}

int threshold_analyzer(struct task *task)
{
    TRACE(3, "%s: value %d", task->name, (int)task->value);
    if (!ready(task))
        return 0;
    uint8_t *c = task->counter; /* c[0] is state -2 ... c[4] is state 2 */
    const int candidate = threshold_candidate(task, task->value);
    uint8_t count;
    switch (candidate) {
    case -2:
        count = ++c[0];
        c[1]++;
        c[2] = c[3] = c[4] = 0;
        break;
    case -1:
        c[0] = 0;
        count = ++c[1];
        c[2] = c[3] = c[4] = 0;
        break;
    case 2:
        count = ++c[4];
        c[3]++;
        c[0] = c[1] = c[2] = 0;
        break;
    case 1:
        count = ++c[3];
        c[0] = c[1] = c[2] = c[4] = 0;
        break;
    default:
        c[0] = c[1] = c[3] = c[4] = 0;
        count = ++c[2];
        break;
    }
    if (!taken(task, count))
        return 0;
    /* Reset the run that was just taken (a failure run also ends the
     * warning run on its side). */
    switch (candidate) {
    case -2: c[0] = c[1] = 0; break;
    case -1: c[1] = 0; break;
    case 2: c[4] = c[3] = 0; break;
    case 1: c[3] = 0; break;
    default: c[2] = 0; break;
    }
    change_state(task, candidate);
    return 0;
}

int common_analyzer(struct task *task)
{
    if (task->do_analyze != 1)
        return 0;
    return threshold_analyzer(task);
}
