/*
 * init.c - start-up of the modules and the tasks.
 */
#include "init.h"

#include "analyzer.h"
#include "common.h"
#include "dbus-srv.h"
#include "gdata.h"
#include "logfile.h"
#include "logger.h"
#include "notifier.h"

/* Runs the module start-ups before walking the linked task list, so a task's init is called only
   after each module has had its turn. */
int init(void)
{
    analyzer_init();
    notifier_init();
    logger_init();
    logfile_init();
    if (d_bus_srv_init() != 0)
        TRACE(1, "running without D-Bus");
    for (struct task *t = gdata_get_task_head(); t; t = t->next) {
        TRACE(2, "init %s", t->name);
        /* Tasks without an init are skipped. */
        if ((t->flags & TASK_ENABLED) && t->init)
            t->init(t);
    }
    return 0;
}
