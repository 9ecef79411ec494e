/*
 * gdata.c - global settings and the static table of the 23 built-in tasks.
 */
#include "gdata.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "analyzer.h"
#include "builtin/bluetooth.h"
#include "builtin/diskusage.h"
#include "builtin/ethernet.h"
#include "builtin/internet.h"
#include "builtin/load.h"
#include "builtin/memoryusage.h"
#include "builtin/service.h"
#include "builtin/temperature.h"
#include "builtin/wearout.h"
#include "builtin/wireless.h"
#include "common.h"
#include "logger.h"
#include "notifier.h"

/* Holds the daemon's settings in one static struct and its built-in tasks in a static array that
   is already chained into a doubly linked list by its initialisers. Other modules go through the
   getters and setters; a setter corrects or refuses an unsuitable value and returns what is now in
   force, so the caller sees the outcome. gdata_config_print() writes the settings and then walks
   the list from its head to print the tasks. Nothing here takes a lock, so changing a setting and
   reading it belong on the same thread. */
#define TASK_COUNT 23

/* Bits every built-in task has: enabled, source, handler names, ID,
 * interval, hysteresis and delay. */
#define BASE_FLAGS                                                                              \
    (TASK_ENABLED | TASK_HAS_SOURCE | TASK_HAS_ANALYZE | TASK_HAS_NOTIFY | TASK_HAS_LOGGING |   \
     TASK_HAS_ID | TASK_HAS_INTERVAL | TASK_HAS_HYSTERESIS | TASK_HAS_DELAY)

/* The bits mark which threshold fields carry a configured number. print_task() skips a field whose
   bit is missing, so set bit and value together. */
#define MIN_THRESHOLDS (TASK_HAS_MINFAIL | TASK_HAS_MINWARN)
#define MAX_THRESHOLDS (TASK_HAS_MAXWARN | TASK_HAS_MAXFAIL)
#define TEXTS (TASK_HAS_PARAMETER | TASK_HAS_FORMAT)

/* A tentative definition: C merges it with the initialised one below into a single array, so type
   and size must stay the same in both. */
static struct task task_table[TASK_COUNT];

/* Links of entry i of the table. */
#define LINKS(i)                                                                                 \
    .next = (i) + 1 < TASK_COUNT ? &task_table[(i) + 1] : NULL,                                  \
    .prev = (i) > 0 ? &task_table[(i) - 1] : NULL

/* The fields all tasks of one check module share. */
#define CHECK(src, analyzer_fn, analyze_name, logger_fn, logging_name)                          \
    .init = src##_init, .exec = src##_exec, .source = #src, .name = #src,                       \
    .analyzer = analyzer_fn, .analyze = analyze_name, .notifier = common_notifier,              \
    .notify = "common", .logger = logger_fn, .logging = logging_name, .do_analyze = 1,          \
    .do_logfile = 1

/* The disk tasks share ID 22 and all limits and differ in idx and mount point. idx stays distinct
   even where the mount repeats: /rw-root appears as 0 and 2. */
#define DISK(i, idx, mount)                                                                      \
    [i] = { LINKS(i), CHECK(diskusage, common_analyzer, "common", common_logger, "common"),      \
            .flags = BASE_FLAGS | MIN_THRESHOLDS | TEXTS, .ID = 22, .index = idx,                \
            .interval = 900, .minfail = 10, .minwarn = 25, .hysteresis = 5, .delay = 5,          \
            .parameter = mount, .format = "%P: free space %D %T threshold." }

/* threshold_field is a piece of an initialiser, not a value: `maxwarn = 75` lands behind the dot
   and becomes `.maxwarn = 75`. threshold_flag must name the same field, or the dump would leave
   the limit out. Each load task thus has one limit: ID 31 warns at 75, ID 32 fails at 90. */
#define LOAD(i, id, threshold_field, threshold_flag)                                             \
    [i] = { LINKS(i), CHECK(load, common_analyzer, "common", load_logger, "load"),               \
            .flags = BASE_FLAGS | threshold_flag | TASK_HAS_PARAMETER, .ID = id,                 \
            .interval = 180, .threshold_field, .hysteresis = 5, .delay = 5,                      \
            .parameter = "/usr/bin/load_logger -t 10 -c 120 -d /var/lib/evse/vigild/" }

/* Array order is list order. The number in LINKS() must equal the slot's designator, or the chain
   skips or repeats tasks; slot 0 gets prev NULL and slot 22 next NULL, which ends a walk. Fields
   not named are zero or NULL. When adding a task, raise TASK_COUNT and fill the new slot too: with
   24 and no entry [23], slot 22 would lead to an all-zero task. */
static struct task task_table[TASK_COUNT] = {
    [0] = { LINKS(0), CHECK(temperature, common_analyzer, "common", common_logger, "common"),
            .flags = BASE_FLAGS | MIN_THRESHOLDS | MAX_THRESHOLDS | TEXTS, .ID = 20,
            .interval = 10, .minfail = -40, .minwarn = -30, .maxwarn = 70, .maxfail = 80,
            .hysteresis = 5, .delay = 5, .parameter = "/sys/class/thermal/thermal_zone0/temp",
            .format = "CPU temperature %D %T threshold." },
    [1] = { LINKS(1), CHECK(bluetooth, bool_analyzer, "bool", bluetooth_logger, "bluetooth"),
            .flags = BASE_FLAGS | TASK_HAS_MAXFAIL | TASK_HAS_PARAMETER, .ID = 5,
            .interval = 60, .maxfail = 1, .hysteresis = 0, .delay = 10,
            .parameter = "/sys/class/bluetooth/hci0/power/runtime_status" },
    [2] = { LINKS(2), CHECK(internet, common_analyzer, "common", common_logger, "common"),
            .flags = BASE_FLAGS | MAX_THRESHOLDS | TEXTS, .ID = 10, .interval = 60,
            .maxwarn = 5, .maxfail = 10, .hysteresis = 2, .delay = 10, .parameter = "eth0",
            .format = "internet connection via ethernet %D %T threshold." },
    [3] = { LINKS(3), CHECK(internet, common_analyzer, "common", common_logger, "common"),
            .flags = BASE_FLAGS | MAX_THRESHOLDS | TEXTS, .ID = 13, .interval = 60,
            .maxwarn = 5, .maxfail = 10, .hysteresis = 2, .delay = 10, .parameter = "wlan0sta",
            .format = "An internet connection via WiFi %D %T threshold." },
    [4] = { LINKS(4), CHECK(ethernet, bool_analyzer, "bool", ethernet_logger, "ethernet"),
            .flags = BASE_FLAGS | TASK_HAS_MAXFAIL | TASK_HAS_PARAMETER, .ID = 11,
            .interval = 60, .maxfail = 1, .hysteresis = 0, .delay = 10,
            .parameter = "/sys/class/net/eth0/operstate" },
    [5] = { LINKS(5), CHECK(ethernet, bool_analyzer, "bool", ethernet_logger, "ethernet"),
            .flags = BASE_FLAGS | TASK_HAS_MAXFAIL | TASK_HAS_PARAMETER, .ID = 12,
            .interval = 60, .maxfail = 1, .hysteresis = 0, .delay = 10,
            .parameter = "/sys/class/net/eth0/operstate" },
    [6] = { LINKS(6), CHECK(memoryusage, threshold_analyzer, "threshold", threshold_logger,
                            "threshold"),
            .flags = BASE_FLAGS | MIN_THRESHOLDS | TASK_HAS_FORMAT, .ID = 21, .interval = 10,
            .minfail = 10, .minwarn = 25, .hysteresis = 10, .delay = 5,
            .format = "free memory %D %T threshold." },
    [7] = { LINKS(7), CHECK(wearout, common_analyzer, "common", common_logger, "common"),
            .flags = BASE_FLAGS | MAX_THRESHOLDS | TEXTS, .ID = 7, .interval = 3600,
            .maxwarn = 50, .maxfail = 90, .hysteresis = 5, .delay = 1,
            .parameter = "/dev/mmcblk1", .format = "eMMC %P: wearout %D %T threshold." },
    [8] = { LINKS(8), CHECK(wireless, bool_analyzer, "bool", wireless_logger, "wireless"),
            .flags = BASE_FLAGS | TASK_HAS_MAXFAIL | TEXTS, .ID = 1, .interval = 60,
            .maxfail = 1, .hysteresis = 0, .delay = 10, .parameter = "wlan0sta",
            .format = "wlan0sta" },
    [9] = { LINKS(9), CHECK(wireless, bool_analyzer, "bool", wireless_logger, "wireless"),
            .flags = BASE_FLAGS | TASK_HAS_MAXFAIL | TEXTS, .ID = 2, .interval = 60,
            .maxfail = 1, .hysteresis = 0, .delay = 10, .parameter = "wlan0sta",
            .format = "wlan0sta" },
    [10] = { LINKS(10), CHECK(wireless, threshold_analyzer, "threshold", wireless_logger,
                              "wireless"),
             .flags = BASE_FLAGS | MIN_THRESHOLDS | TEXTS, .ID = 4, .interval = 60,
             .minfail = 30, .minwarn = 50, .hysteresis = 5, .delay = 10,
             .parameter = "wlan0sta", .format = "wlan0sta" },
    [11] = { LINKS(11), CHECK(wireless, threshold_analyzer, "threshold", wireless_logger,
                              "wireless"),
             .flags = BASE_FLAGS | MIN_THRESHOLDS | TEXTS, .ID = 9, .interval = 10,
             .minfail = -70, .minwarn = -30, .hysteresis = 5, .delay = 4,
             .parameter = "wlan0sta", .format = "wlan0sta" },
    DISK(12, 0, "/rw-root"),
    DISK(13, 1, "/"),
    DISK(14, 2, "/rw-root"),
    DISK(15, 3, "/tmp"),
    DISK(16, 4, "/run"),
    DISK(17, 5, "/var/lib/evse"),
    DISK(18, 6, "/var/lib/persistent"),
    DISK(19, 7, "/var/lib/parameter"),
    [20] = { LINKS(20), CHECK(service, bool_analyzer, "bool", service_logger, "service"),
             .flags = BASE_FLAGS | TASK_HAS_MAXFAIL | TASK_HAS_PARAMETER, .ID = 23,
             .interval = 10, .maxfail = 1, .hysteresis = 0, .delay = 10,
             .parameter = "hostapd nginx centrald rauc plaqued wpa_supplicant kovanta-orrin" },
    LOAD(21, 31, maxwarn = 75, TASK_HAS_MAXWARN),
    LOAD(22, 32, maxfail = 90, TASK_HAS_MAXFAIL),
};

/* The global settings; main thread only (the D-Bus names are constant). */
static struct {
    /* head, tail and task_count describe the same list but are set separately; nothing here
       recounts it, so they have to change together. */
    struct task *head;
    struct task *tail;
    int task_count;
    /* Points at the built-in literal or at logfile_copy, so never free it through this field. */
    const char *logfile;
    int logsize;
    int logcount;
    int loglevel;
    int severitylevel;
    const char *dbus_busname;
    const char *dbus_path;
    const char *dbus_if;
    int interval;
    int intervalsteps;
    const char *analyze;
    const char *notify;
    const char *logging;
    int hysteresis;
} gdata = {
    .head = &task_table[0],
    .tail = &task_table[TASK_COUNT - 1],
    .task_count = TASK_COUNT,
    .logfile = "/var/lib/evse/vigild/logfile",
    .logsize = 8388608,
    .logcount = 20,
    .loglevel = 3,
    .severitylevel = 5,
    .dbus_busname = "com.kovanta.vigild",
    .dbus_path = "/com/kovanta/Monitoring1",
    .dbus_if = "com.kovanta.State2.Issues",
    .interval = 10,
    .intervalsteps = 10,
    .analyze = "common",
    .notify = "common",
    .logging = "common",
    .hysteresis = 0,
};

/* The copy of the log-file name this module made (freed when replaced). */
static char *logfile_copy;
/* The command line as one text, built once at start-up. */
static char *commandline;

struct task *gdata_get_task_head(void)
{
    TRACE(3, "%p", (void *)gdata.head);
    return gdata.head;
}

int gdata_get_task_count(void)
{
    return gdata.task_count;
}

const char *gdata_get_logfile(void)
{
    TRACE(3, "%s", gdata.logfile);
    return gdata.logfile;
}

/* Switches to a new log file only if that can work: on a NULL name, a failed open or lack of
   memory the old name stays and is returned. After a successful switch, pointers obtained earlier
   from this function or gdata_get_logfile() may dangle, because the previous copy is freed. */
const char *gdata_set_logfile(const char *name)
{
    if (!name)
        return gdata.logfile;
    if (!is_special_logname(name)) {
        /* Only a probe for write access. O_APPEND without O_TRUNC leaves existing content alone,
           but a missing file is created and stays behind empty. Special names are not files to
           open and skip this. */
        const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            TRACE(2, "%s: cannot be opened - keeping %s", name, gdata.logfile);
            return gdata.logfile;
        }
        close(fd);
    }
    /* Copy before freeing the old one: name may be the very pointer gdata_get_logfile() returned,
       and a failed strdup() must leave the current name usable. */
    char *copy = strdup(name);
    if (!copy) {
        TRACE(2, "out of memory");
        return gdata.logfile;
    }
    /* On the first change logfile_copy is still NULL and free() does nothing; the default literal
       is never passed to it. */
    free(logfile_copy);
    logfile_copy = copy;
    gdata.logfile = copy;
    TRACE(2, "logfile: %s", gdata.logfile);
    return gdata.logfile;
}

int gdata_get_logcount(void)
{
    TRACE(3, "%d", gdata.logcount);
    return gdata.logcount;
}

int gdata_set_logcount(int count)
{
    /* Out-of-range counts go to the nearest limit, unlike the levels below, which fall back to a
       fixed value. */
    gdata.logcount = count < GDATA_LOGCOUNT_MIN   ? GDATA_LOGCOUNT_MIN
                     : count > GDATA_LOGCOUNT_MAX ? GDATA_LOGCOUNT_MAX
                                                  : count;
    TRACE(3, "logcount: %d", gdata.logcount);
    return gdata.logcount;
}

int gdata_get_logsize(void)
{
    TRACE(3, "%d", gdata.logsize);
    return gdata.logsize;
}

int gdata_set_logsize(int bytes)
{
    gdata.logsize = bytes < GDATA_LOGSIZE_MIN   ? GDATA_LOGSIZE_MIN
                    : bytes > GDATA_LOGSIZE_MAX ? GDATA_LOGSIZE_MAX
                                                : bytes;
    TRACE(3, "logsize: %d", gdata.logsize);
    return gdata.logsize;
}

int gdata_get_loglevel(void)
{
    TRACE(3, "%d", gdata.loglevel);
    return gdata.loglevel;
}

/* Accepts 1 to 3. Anything else becomes 2 rather than the nearest limit, so 0 and 7 both give 2,
   "warning". */
int gdata_set_loglevel(int level)
{
    gdata.loglevel = level >= 1 && level <= 3 ? level : 2;
    TRACE(3, "loglevel: %d", gdata.loglevel);
    return gdata.loglevel;
}

int gdata_get_severitylevel(void)
{
    TRACE(3, "%d", gdata.severitylevel);
    return gdata.severitylevel;
}

/* Accepts 2 to 5; anything else becomes 4, so 1 and 6 both end up as "warning". */
int gdata_set_severitylevel(int level)
{
    gdata.severitylevel = level >= 2 && level <= 5 ? level : 4;
    TRACE(3, "severitylevel: %d", gdata.severitylevel);
    return gdata.severitylevel;
}

const char *gdata_get_commandline(void)
{
    return commandline;
}

/* Builds the program name followed by each argument in double quotes. The old text is freed first,
   so argv must not point into it, and after a NULL return gdata_get_commandline() gives NULL as
   well. */
const char *gdata_set_commandline(int argc, char *const argv[])
{
    free(commandline);
    commandline = NULL;
    if (argc < 1 || !argv || !argv[0])
        return NULL;
    /* One byte for the terminator, then three per argument for the space and two quotes. For
       vigild, -c, x that is 7 + 5 + 4 = 16: the 15 characters of `vigild "-c" "x"` and the NUL.
       Change this together with the copying below. */
    size_t length = strlen(argv[0]) + 1;
    for (int i = 1; i < argc; ++i)
        length += strlen(argv[i]) + 3;
    char *text = malloc(length);
    if (!text) {
        TRACE(2, "out of memory");
        return NULL;
    }
    /* stpcpy() returns the address of the terminator, so each piece is appended there without
       scanning the text again. */
    char *end = stpcpy(text, argv[0]);
    for (int i = 1; i < argc; ++i) {
        end = stpcpy(end, " \"");
        end = stpcpy(end, argv[i]);
        end = stpcpy(end, "\"");
    }
    commandline = text;
    TRACE(2, "gdata_commandline: '%s'", commandline);
    return commandline;
}

const char *gdata_get_dbus_busname(void)
{
    TRACE(3, "%s", gdata.dbus_busname);
    return gdata.dbus_busname;
}

const char *gdata_get_dbus_path(void)
{
    TRACE(3, "%s", gdata.dbus_path);
    return gdata.dbus_path;
}

const char *gdata_get_dbus_if(void)
{
    TRACE(3, "%s", gdata.dbus_if);
    return gdata.dbus_if;
}

int gdata_get_intervalsteps(void)
{
    TRACE(3, "%d", gdata.intervalsteps);
    return gdata.intervalsteps;
}

/* Clamps to 1..3600, so the step is never zero or negative: 0 gives 1, 7200 gives 3600. */
int gdata_set_intervalsteps(int seconds)
{
    gdata.intervalsteps = seconds < 1 ? 1 : seconds > 3600 ? 3600 : seconds;
    TRACE(2, "intervalsteps: %d", gdata.intervalsteps);
    return gdata.intervalsteps;
}

const char *gdata_loglevel_word(int level)
{
    return level == 1 ? "fail" : level == 2 ? "warning" : "OK";
}

/* The same number reads differently on the two scales: 2 is "critical" here but "warning" in
   gdata_loglevel_word(). Level 5 and unknown levels give "OK". */
const char *gdata_severity_word(int level)
{
    return level == 2 ? "critical" : level == 3 ? "failed" : level == 4 ? "warning" : "OK";
}

/* ----------------------------------------------------------------- dump */

static const char rule[] = "########################################";

/* Two digits with a leading zero, so ID 5 prints as CB05, the form the issue table uses. */
static void print_id(const char *key, int32_t id)
{
    if (id == TASK_ID_UNNUMBERED)
        printf("    %-16sCBnn\n", key);
    else
        printf("    %-16sCB%02d\n", key, (int)id);
}

/* The flags, not the values, decide what is printed, since a zero field could be either unset or
   configured as 0. The bluetooth task therefore shows its hysteresis of 0 but no maxwarn line. The
   bits also keep unset NULL strings, such as its format, away from printf(). */
static void print_task(int number, const struct task *t)
{
    printf("#    task %d\n{\n", number);
    if (t->flags & TASK_HAS_SOURCE)
        printf("    %-16s%s\n", "source:", t->source);
    if (t->flags & TASK_HAS_ID)
        print_id("ID:", t->ID);
    if (t->flags & TASK_HAS_PARAMETER)
        printf("    %-16s\"%s\"\n", "parameter:", t->parameter);
    /* Row order is output order; a new numeric field needs a row here and a flag bit of its own. */
    const struct {
        uint32_t bit;
        const char *key;
        int32_t value;
    } numbers[] = {
        { TASK_HAS_INTERVAL, "interval:", t->interval },
        { TASK_HAS_MAXFAIL, "maxfail:", t->maxfail },
        { TASK_HAS_MAXWARN, "maxwarn:", t->maxwarn },
        { TASK_HAS_MINWARN, "minwarn:", t->minwarn },
        { TASK_HAS_MINFAIL, "minfail:", t->minfail },
        { TASK_HAS_HYSTERESIS, "hysteresis:", t->hysteresis },
        { TASK_HAS_DELAY, "delay:", t->delay },
    };
    for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); ++i)
        if (t->flags & numbers[i].bit)
            printf("    %-16s%d\n", numbers[i].key, (int)numbers[i].value);
    if (t->flags & TASK_HAS_ANALYZE)
        printf("    %-16s%s\n", "analyze:", t->analyze);
    if (t->flags & TASK_HAS_NOTIFY)
        printf("    %-16s%s\n", "notify:", t->notify);
    if (t->flags & TASK_HAS_LOGGING)
        printf("    %-16s%s\n", "logging:", t->logging);
    if (t->flags & TASK_HAS_FORMAT)
        printf("    %-16s\"%s\"\n", "format:", t->format);
    printf("}\n\n");
}

/* Prints the configuration in force, but can also change it: the four setters first run on their
   own current values, so a level or size outside its range is corrected before it is shown. */
int gdata_config_print(void)
{
    gdata_set_severitylevel(gdata.severitylevel);
    gdata_set_logcount(gdata.logcount);
    gdata_set_logsize(gdata.logsize);
    gdata_set_loglevel(gdata.loglevel);

    printf("%s\n#   global data\n%s\n\n", rule, rule);
    printf("#   logging configuration\n");
    printf("%-16s\"%s\"\n", "logfile:", gdata.logfile);
    printf("%-16s%d\n", "logcount:", gdata.logcount);
    /* Stored in bytes, shown in whole KiB: 8388608 prints as 8192K, and a remainder below 1024 is
       dropped. */
    printf("%-16s%dK\n", "logsize:", gdata.logsize / 1024);
    printf("%-16s%s\n\n", "loglevel:", gdata_loglevel_word(gdata.loglevel));
    printf("#   syslog severity\n");
    printf("%-16s%s\n\n", "severitylevel:", gdata_severity_word(gdata.severitylevel));
    printf("#   the dbus path vigild listens/talking too\n");
    printf("%-16s\"%s\"\n", "dbus_busname:", gdata.dbus_busname);
    printf("%-16s\"%s\"\n", "dbus_path:", gdata.dbus_path);
    printf("%-16s\"%s\"\n\n", "dbus_if:", gdata.dbus_if);
    printf("#   heartbeat\n");
    printf("%-16s%d\n", "intervalsteps:", gdata.intervalsteps);
    printf("%-16s%d\n\n", "interval:", gdata.interval);
    printf("#   default handlers and configuration\n");
    if (gdata.analyze && *gdata.analyze)
        printf("%-16s%s\n", "analyze:", gdata.analyze);
    if (gdata.notify && *gdata.notify)
        printf("%-16s%s\n", "notify:", gdata.notify);
    if (gdata.logging && *gdata.logging)
        printf("%-16s%s\n", "logging:", gdata.logging);
    printf("%-16s%d\n\n", "hysteresis:", gdata.hysteresis);
    printf("%s\n#   end global data\n%s\n", rule, rule);

    printf("%s\n#   tasklist[%d]\n%s\n\n", rule, gdata.task_count, rule);
    /* Numbering starts at 1, so "task 1" is slot 0 of the table. The heading takes its count from
       task_count, while the entries come from following next. */
    int number = 1;
    for (const struct task *t = gdata.head; t; t = t->next)
        print_task(number++, t);
    printf("%s\n#   end tasklist\n%s\n", rule, rule);
    /* Text for a pipe or file would otherwise sit in the stdio buffer; this pushes the whole dump
       out before returning. */
    fflush(stdout);
    return 0;
}
