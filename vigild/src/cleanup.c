/*
 * cleanup.c - the exit sequence.
 */
#include "cleanup.h"

#include "common.h"
#include "gdata.h"
#include "logfile.h"

/* Walks the task list at exit, tracing every task but running only the cleanup of enabled ones,
   and leaves the log file until last. */
int cleanup(void)
{
    for (struct task *t = gdata_get_task_head(); t; t = t->next) {
        if (t->ID == TASK_ID_UNNUMBERED)
            TRACE(2, "task: %s(CBnn[%d])", t->name, (int)t->index);
        else
            TRACE(2, "task: %s(CB%02d[%d])", t->name, (int)t->ID, (int)t->index);
        if ((t->flags & TASK_ENABLED) && (t->flags & TASK_HAS_CLEANUP) && t->cleanup)
            t->cleanup(t);
    }
    logfile_cleanup();
    return 0;
}
