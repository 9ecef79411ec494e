/*
 * gdata.h - the global settings and the static task table.
 *
 * Accessors trace and do no locking: main thread only, except the D-Bus name
 * getters, whose values never change after start-up. Setters limit the
 * value and return what they stored, so a caller sees whether its value was
 * taken.
 */
#ifndef VIGILD_GDATA_H
#define VIGILD_GDATA_H

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GDATA_LOGSIZE_MIN 10240
#define GDATA_LOGSIZE_MAX 104857600
#define GDATA_LOGCOUNT_MIN 0
#define GDATA_LOGCOUNT_MAX 128

/* First task of the list (table order), or NULL. */
struct task *gdata_get_task_head(void);
/* Number of tasks in the table (23). */
int gdata_get_task_count(void);

/* Log file; the setter takes `name` only when it can be opened for
 * appending (the special names "/dev/null", "stderr", "stdout" are taken
 * without opening). Returns the stored name. */
const char *gdata_get_logfile(void);
const char *gdata_set_logfile(const char *name);

/* Generations kept, 0..128. */
int gdata_get_logcount(void);
int gdata_set_logcount(int count);

/* Rotation size in bytes, 10240..104857600. */
int gdata_get_logsize(void);
int gdata_set_logsize(int bytes);

/* Log-file level 1 "fail", 2 "warning", 3 "OK"; other values store 2. */
int gdata_get_loglevel(void);
int gdata_set_loglevel(int level);

/* Syslog threshold 2 "critical", 3 "failed", 4 "warning", 5 "OK"; other
 * values store 4. */
int gdata_get_severitylevel(void);
int gdata_set_severitylevel(int level);

/* The command line as one text: argument 0, then each argument as a blank
 * and the argument in double quotes. NULL before it was set or when memory
 * ran out. */
const char *gdata_get_commandline(void);
const char *gdata_set_commandline(int argc, char *const argv[]);

const char *gdata_get_dbus_busname(void);
const char *gdata_get_dbus_path(void);
const char *gdata_get_dbus_if(void);

/* Period of the timer tick in seconds (10). The setter (1..3600) exists for
 * the test build, which takes the period from its environment. */
int gdata_get_intervalsteps(void);
int gdata_set_intervalsteps(int seconds);

/* Word of a log level ("fail", "warning", "OK") and of a severity level
 * ("critical", "failed", "warning", "OK"). */
const char *gdata_loglevel_word(int level);
const char *gdata_severity_word(int level);

/* Writes the settings and the task table to standard output (option -d);
 * returns 0. */
int gdata_config_print(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_GDATA_H */
