/*
 * builtin/wireless.c - the Wi-Fi checks on the station interface: hardware
 * (CB01: can its operstate file be opened?), link (CB02: does it read
 * "up"?), link quality (CB04) and signal level in dBm (CB09) from
 * /proc/net/wireless. None takes a reading while Wi-Fi is not in use.
 *
 * Each task gets an entry of the module's list at init: its interface and
 * the file that its reading opens. Main thread only.
 */
#include "builtin/wireless.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common.h"
#include "logger.h"
#include "network.h"

/* Runs four Wi-Fi checks over one shared list of entries. wireless_init() settles which file a
   task reads and appends its entry; wireless_exec() finds the entry again by ID and index and
   passes it to wireless_state() for IDs 1 and 2 or to wireless_column() for 4 and 9. Init
   therefore has to succeed before a run can give a reading. wireless_logger() turns the task's
   state into syslog text, and wireless_reset() empties the list. */
#define WIRELESS_FILE "/proc/net/wireless"

/* The entry owns file, which wireless_reset() frees, but only borrows dev, so the task's parameter
   must outlive the entry. */
struct wireless_entry {
    int32_t ID;
    int32_t index;
    const char *dev; /* the task's parameter */
    char *file;      /* what the reading opens (before the root prefix) */
};

/* d_list head of the entries (payload: struct wireless_entry). */
static d_list wireless_list = { NULL, NULL, -2, NULL };

/* d_list_search() passes an element's data first and the key second. Only ID and index count, so
   the key may leave dev and file NULL. */
int wp_cmp(const void *a, const void *b)
{
    const struct wireless_entry *x = a;
    const struct wireless_entry *y = b;
    return x && y && x->ID == y->ID && x->index == y->index;
}

int wireless_active(struct task *task)
{
    (void)task;
    return 1;
}

/* All memory is obtained before the list or the task is touched, so both are unchanged when this
   returns -1. */
int wireless_init(struct task *task)
{
    if (task->ID != 1 && task->ID != 2 && task->ID != 4 && task->ID != 9) {
        TRACE(2, "wrong id: %d", task->ID);
        return -1;
    }
    const char *dev = task->parameter ? task->parameter : "";
    struct wireless_entry *entry = calloc(1, sizeof *entry);
    d_list *element = entry ? d_list_create() : NULL;
    /* The element is only requested once the entry exists, so on this path there is at most an
       entry to free. */
    if (!entry || !element) {
        TRACE(2, entry ? "create failed" : "no memory");
        free(entry);
        return -1;
    }
    entry->ID = task->ID;
    entry->index = task->index;
    entry->dev = dev;
    /* A parameter with a slash is itself the path to open, whatever the ID. Otherwise IDs 1 and 2
       get the operstate file of the named interface. */
    if (strchr(dev, '/')) {
        entry->file = strdup(dev);
    } else if (task->ID == 1 || task->ID == 2) {
        TRACE(3, "create filename");
        /* sizeof includes the terminating NUL, so "wlan0" needs 5 + 26 = 31 bytes. */
        const size_t size = strlen(dev) + sizeof "/sys/class/net//operstate";
        entry->file = malloc(size);
        if (entry->file)
            snprintf(entry->file, size, "/sys/class/net/%s/operstate", dev);
    } else {
        entry->file = strdup(WIRELESS_FILE);
    }
    if (!entry->file) {
        TRACE(2, "no memory");
        free(entry);
        d_list_delete(element);
        return -1;
    }
    element->data = entry;
    /* Starting at the static head means an empty list needs no special case; appending keeps the
       entries in init order. */
    d_list *last = &wireless_list;
    while (last->next)
        last = last->next;
    d_list_add(last, element);
    task->active = wireless_active;
    task->flags |= TASK_INITIALISED | TASK_HAS_ACTIVE;
    task->flags &= ~TASK_REINIT;
    return 0;
}

/* root_path() sets errno when the path does not fit, so NULL comes with an errno in that case as
   well. */
static FILE *open_file(const char *file)
{
    char path[PATH_MAX];
    return root_path(path, sizeof path, file) == 0 ? fopen(path, "re") : NULL;
}

/* CB01 (hardware) and CB02 (link); 0 or an errno. */
static int wireless_state(const struct wireless_entry *entry, int32_t *value)
{
    TRACE(3, "%s: %d", entry->file, entry->ID);
    FILE *file = open_file(entry->file);
    /* For ID 1 the open is the whole answer: a file that can't be opened is a valid reading of 1,
       not an error. */
    if (entry->ID == 1) {
        *value = file ? 0 : 1;
        if (file)
            fclose(file);
        return 0;
    }
    if (!file)
        return EINVAL;
    char line[1024];
    /* An empty file is an error. Otherwise only the first two letters are compared, so the line
       feed does no harm: "up\n" gives 0, "down\n" gives 1. */
    const int got = fgets(line, sizeof line, file) != NULL;
    fclose(file);
    if (!got)
        return EINVAL;
    *value = strncasecmp(line, "up", 2) == 0 ? 0 : 1;
    return 0;
}

/* CB04 (quality, truncated) and CB09 (level, rounded half away from zero)
 * of the interface's line; 0 or an errno. The name ends at its ":". */
static int wireless_column(const struct wireless_entry *entry, int32_t *value)
{
    TRACE(3, "%s: %s", entry->file, entry->dev);
    FILE *file = open_file(entry->file);
    /* Only ID 4 passes on the errno of the open; ID 9 reports EINVAL whatever the cause. */
    if (!file)
        return entry->ID == 4 && errno ? errno : EINVAL;
    char line[1024];
    int result = EINVAL;
    while (result != 0 && fgets(line, sizeof line, file)) {
        char *colon = strchr(line, ':');
        /* Passes over the heading lines, which have no colon. */
        if (!colon)
            continue;
        *colon = '\0';
        char *name = line + strspn(line, " \t");
        char *fields[8];
        /* After the colon come status, quality and level, and all three must be there. From
           "wlan0: 0000 54. -56." ID 4 takes "54." and ID 9 takes "-56.". */
        if (!*name || strcasecmp(name, entry->dev) != 0 || str_tokenize(colon + 1, fields, 8) < 3)
            continue;
        const char *text = entry->ID == 4 ? fields[1] : fields[2];
        char *end = NULL;
        const double number = strtod(text, &end);
        if (end == text || !isfinite(number) || number > INT32_MAX || number < INT32_MIN) {
            /* After an unusable number ID 4 goes on to later lines, while ID 9 gives up with
               EINVAL. */
            if (entry->ID == 4)
                continue;
            break;
        }
        *value = entry->ID == 4 ? (int32_t)number : (int32_t)lround(number);
        if (entry->ID == 9)
            TRACE(3, "value: %d (%f), level: %f", *value, number, number);
        result = 0;
    }
    fclose(file);
    return result;
}

static const char *failure_name(const struct task *task)
{
    switch (task->ID) {
    case 1:
        return "CB01";
    case 2:
        return "CB02";
    case 4:
        return "CB04";
    default:
        return "CB09";
    }
}

int wireless_exec(struct task *task)
{
    if (wifi_enabled != 1) {
        network_task_off(task);
        task->error = ENONET;
        return -1;
    }
    task->do_logfile = 1;
    TRACE(3, "ID: %d, ID_ndx: %d", task->ID, task->index);
    const struct wireless_entry key = { task->ID, task->index, NULL, NULL };
    /* The search starts behind the head. With an empty list it gets NULL and returns NULL. */
    d_list *found = d_list_search(wireless_list.next, wp_cmp, &key);
    TRACE(3, "wireless_psearch: %s", found ? "FOUND" : "MISSING");
    if (!found) {
        TRACE(2, "CB%02d %d: FAILED", task->ID, task->index);
        task->error = EINVAL;
        return -1;
    }
    const struct wireless_entry *entry = found->data;
    int result;
    switch (entry->ID) {
    case 1:
    case 2:
        /* Neither reader writes to value when it fails, so the previous number stays in the task. */
        result = wireless_state(entry, &task->value);
        break;
    case 4:
    case 9:
        result = wireless_column(entry, &task->value);
        break;
    default:
        TRACE(2, "%s(%d) FAILED!", "default", entry->ID);
        result = EINVAL;
        break;
    }
    if (result != 0) {
        TRACE(2, "%s FAILED!", failure_name(task));
        task->error = result;
        return -1;
    }
    task->flags |= TASK_VALUE_VALID;
    TRACE(2, "%s: %d", task->parameter ? task->parameter : "", task->value);
    return 0;
}

int wireless_logger(struct task *task)
{
    if (task->do_log != 1)
        return 0;
    /* Cleared before any text is built, so one request gives at most one syslog line. */
    task->do_log = 0;
    const int failed = task->state != 0;
    char text[1024];
    logger_format_id(text, sizeof text, task);
    size_t length = strlen(text);
    length += (size_t)snprintf(text + length, sizeof text - length, "value: %d ", task->value);
    /* snprintf() returns the length it wanted, not what it wrote. Without the limit the remaining
       size below would wrap around. */
    if (length >= sizeof text)
        length = sizeof text - 1;
    /* The task's own text replaces the built-in sentence. It is passed as an argument, so percent
       signs in it are not interpreted. */
    if ((task->flags & TASK_HAS_FORMAT) && task->format && *task->format) {
        snprintf(text + length, sizeof text - length, "%s: ", task->format);
    } else {
        TRACE(3, "Issue CB%02d", task->ID);
        switch (task->ID) {
        case 1:
            snprintf(text + length, sizeof text - length, "Wireless hardware %s available.", failed ? "is not" : "is");
            break;
        case 2:
            snprintf(text + length, sizeof text - length, "Wireless hardware %s working.", failed ? "is not" : "is");
            break;
        case 4:
            snprintf(text + length, sizeof text - length, "Wireless Signal quality is %ssufficiant.", failed ? "in" : "");
            break;
        case 9:
            snprintf(text + length, sizeof text - length, "Wireless signal strength is %ssufficiant.",
                     failed ? "in" : "");
            break;
        default:
            TRACE(2, "unknown");
            return 0;
        }
    }
    logger_syslog(failed ? 2 : 0, text);
    return 0;
}

void wireless_reset(void)
{
    d_list *element;
    /* Always takes the first element and unlinks it before freeing, so the head never points to
       freed memory. */
    while ((element = wireless_list.next) != NULL) {
        d_list_remove(element);
        struct wireless_entry *entry = element->data;
        if (entry)
            free(entry->file);
        free(entry);
        d_list_delete(element);
    }
}
