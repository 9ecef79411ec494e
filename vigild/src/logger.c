/*
 * logger.c - syslog messages on state changes, filtered by the severity
 * level.
 */
#include "logger.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "common.h"
#include "gdata.h"

/* Turns a task's state into a syslog message and sends it when its priority passes the severity
   level. logger() calls the function the task carries; threshold_logger() is one of these and
   builds the text from the task's format or, without one, from a standard sentence.
   logger_syslog() then adds the severity word and filters, finding the row for the state through
   row_of(). Messages are dropped until logger_init() has run. A do_log of 1 asks for one message
   and is cleared afterwards. */
static const struct {
    int state;
    int priority;
    const char *severity;
    const char *threshold;
} syslog_table[] = {
    { -2, LOG_ERR, "failed", "minimum failure" },
    { -1, LOG_WARNING, "warning", "minimum warning" },
    { 0, LOG_NOTICE, "notice", "OK" },
    { 1, LOG_WARNING, "warning", "maximum warning" },
    { 2, LOG_ERR, "failed", "maximum failure" },
    { 3, LOG_WARNING, "warning", "warning" },
    { 4, LOG_ERR, "fail", "fail" },
};

static int syslog_opened;
static logger_syslog_fn syslog_sink;

void logger_set_syslog(logger_syslog_fn sink)
{
    syslog_sink = sink;
}

/* Returns -1 for a state without a row, which must not be used as an index. threshold_logger() can
   use row_of(0) unchecked because state 0 has a row. */
static int row_of(int state)
{
    for (size_t i = 0; i < sizeof(syslog_table) / sizeof(syslog_table[0]); ++i)
        if (syslog_table[i].state == state)
            return (int)i;
    return -1;
}

int logger_init(void)
{
    if (syslog_opened)
        return 0;
    /* Storing the level through its setter turns a value outside 2..5 into 4 before
       logger_syslog() compares with it. */
    gdata_set_severitylevel(gdata_get_severitylevel());
    openlog("vigild", LOG_PID | LOG_CONS, LOG_DAEMON);
    syslog_opened = 1;
    TRACE(2, "INIT done");
    return 0;
}

int logger(struct task *task)
{
    if (!task->logger) {
        TRACE(3, "%s: no logger", task->name);
        return -1;
    }
    const int result = task->logger(task);
    task->do_log = 0;
    return result;
}

void logger_syslog(int state, const char *text)
{
    if (!syslog_opened)
        return;
    const int row = row_of(state);
    /* Syslog priorities fall as urgency rises: at level 4, LOG_ERR (3) and LOG_WARNING (4) go out
       and LOG_NOTICE (5) is held back. */
    if (row < 0 || syslog_table[row].priority > gdata_get_severitylevel())
        return;
    /* Holds the longest text of threshold_logger(), 1023 characters, together with a prefix such
       as "[warning] ". */
    char message[1100];
    snprintf(message, sizeof(message), "[%s] %s", syslog_table[row].severity, text);
    TRACE(2, "syslog(%d): %s", syslog_table[row].priority, message);
    if (syslog_sink)
        syslog_sink(syslog_table[row].priority, message);
    else
        syslog(syslog_table[row].priority, "%s", message);
}

void logger_format_id(char *buffer, size_t size, const struct task *task)
{
    if (!buffer || size == 0)
        return;
    if (task->ID == TASK_ID_UNNUMBERED)
        snprintf(buffer, size, "ID: CBnn[%d]: ", (int)task->index);
    else
        snprintf(buffer, size, "ID: CB%02d[%d]: ", (int)task->ID, (int)task->index);
    buffer[size - 1] = '\0';
}

int32_t logger_state_threshold(const struct task *task, int state)
{
    switch (state) {
    case -2: return task->minfail;
    case -1: return task->minwarn;
    case 1: return task->maxwarn;
    default: return task->maxfail;
    }
}

/* Appends `text` at out[*used] when it fits with its terminator. */
static void append(char *out, size_t size, size_t *used, const char *text)
{
    const size_t length = strlen(text);
    /* The strict comparison keeps a byte for the terminator: with size 10 and 6 used, 3 characters
       fit and 4 are left out whole. */
    if (*used + length < size) {
        memcpy(out + *used, text, length);
        *used += length;
    }
}

int logger_format(char *buffer, size_t size, const struct task *task)
{
    if (!buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    if (!task->format)
        return -1;
    size_t used = 0;
    for (const char *f = task->format; *f && used < size - 1; ++f) {
        if (*f != '%') {
            buffer[used++] = *f;
            continue;
        }
        const char code = *++f;
        /* A "%" at the very end stops here, before the loop could step past the format's
           terminator. */
        if (code == '\0')
            break;
        char number[16];
        switch (code) {
        case 'P':
            if (task->parameter)
                append(buffer, size, &used, task->parameter);
            break;
        case 'D':
            append(buffer, size, &used, task->state == 0 ? "at" : task->state < 0 ? "below" : "above");
            break;
        /* With state 1 and maxwarn 80, "%D %T" becomes "above 80". */
        case 'T':
            if (task->state == 0) {
                append(buffer, size, &used, "normal");
            } else {
                snprintf(number, sizeof(number), "%d", (int)logger_state_threshold(task, task->state));
                append(buffer, size, &used, number);
            }
            break;
        case '%':
            buffer[used++] = '%';
            break;
        default:
            break;
        }
    }
    buffer[used < size ? used : size - 1] = '\0';
    return 0;
}

int threshold_logger(struct task *task)
{
    if (task->do_log != 1) {
        task->do_log = 0;
        return 0;
    }
    char text[1024];
    logger_format_id(text, sizeof(text), task);
    size_t used = strlen(text);
    snprintf(text + used, sizeof(text) - used, "value: %d ", (int)task->value);
    used = strlen(text);
    /* Without a format, ID 7, index 0, value 95, state 2 and maxfail 90 give "ID: CB07[0]: value:
       95 is above maximum failure threshold 90". */
    if (task->format && task->format[0] != '\0') {
        logger_format(text + used, sizeof(text) - used, task);
    } else if (task->state == 0) {
        snprintf(text + used, sizeof(text) - used, "is %s", syslog_table[row_of(0)].threshold);
    } else {
        /* A state without a row leaves the threshold word empty; logger_syslog() drops that
           message anyway. */
        const int row = row_of(task->state);
        snprintf(text + used, sizeof(text) - used, "is %s %s threshold %d",
                 task->state < 0 ? "below" : "above", row >= 0 ? syslog_table[row].threshold : "",
                 (int)logger_state_threshold(task, task->state));
    }
    logger_syslog(task->state, text);
    task->do_log = 0;
    return 0;
}

int common_logger(struct task *task)
{
    return threshold_logger(task);
}
