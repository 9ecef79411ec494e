#pragma once

// Tasks of the built-in table for tests: a copy of the table's record (its
// functions, thresholds, parameter and format), unlinked, in its start
// state, so that a test changes nothing shared.

#include <stdexcept>
#include <string>

#include "gdata.h"
#include "scheduler.h"
#include "task.h"

namespace vigildtest {

inline struct task tableTask(int id, int index = 0)
{
    for (const struct task* t = gdata_get_task_head(); t; t = t->next) {
        if (t->ID == id && t->index == index) {
            struct task copy = *t;
            copy.next = copy.prev = nullptr;
            return copy;
        }
    }
    throw std::invalid_argument("no task CB" + std::to_string(id));
}

// One run of the task's stages, as a scheduler pass runs it.
inline void run(struct task& task)
{
    scheduler_run_task(&task);
}

inline bool valid(const struct task& task)
{
    return (task.flags & TASK_VALUE_VALID) != 0;
}

}  // namespace vigildtest
