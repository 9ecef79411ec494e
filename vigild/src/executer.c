/*
 * executer.c - the reading stage.
 */
#include "executer.h"

#include "common.h"

/* Runs a task's reading stage through its exec pointer and hands that result back unchanged,
   tracing value and error. */
int executer(struct task *task)
{
    if (!task->exec) {
        TRACE(3, "%s: no exec", task->name);
        return -1;
    }
    const int result = task->exec(task);
    TRACE(3, "%s: result %d value %d error %d", task->name, result, (int)task->value,
          (int)task->error);
    return result;
}
