/*
 * builtin/service.c - the service check: are the watched systemd units
 * running?
 *
 * The task's parameter names the units (blank-separated, without
 * ".service"). The list of units to watch is built from their LoadState:
 * units that are not installed, masked, stubs or merged are reported once
 * to syslog and not watched. Every run then reads ActiveState of each
 * watched unit; "active" and "activating" count as running. `value` is 1
 * when any watched unit does not run, else 0.
 *
 * systemd is reached through sd-bus on a connection of this module, each
 * call bounded by a time-out. Without a bus, or while systemd does not
 * answer, the list is not built: the run's reading is invalid and the next
 * run tries again, so a board that starts before its bus does not report
 * all units up for ever.
 *
 * Main thread only.
 */
#include "builtin/service.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "common.h"
#include "logger.h"
#include "system_bus.h"

#define SYSTEMD_SERVICE "org.freedesktop.systemd1"
#define UNIT_PREFIX "/org/freedesktop/systemd1/unit/"
#define UNIT_INTERFACE "org.freedesktop.systemd1.Unit"
#define UNIT_PATH_MAX 1024
/* LoadState tries per unit (a failure other than EINVAL or a time-out). */
#define LOAD_TRIES 3
#define LOG_TEXT_MAX 2048
#define LOG_NAMES_MAX 2024

struct service_entry {
    char *unit;     /* name without ".service" */
    int32_t owner;  /* index of the task that named it */
    int8_t running; /* 1 active or activating, 0 not running, -1 undetermined */
};

/* d_list head of the watched units (payload: struct service_entry). */
static d_list service_list = { NULL, NULL, -2, NULL };
/* 1 once the list was built from the parameter of a task. */
static int list_built;
static sd_bus *bus;
static uint64_t call_timeout_us = SERVICE_CALL_TIMEOUT_US;

char *service_path_escape(const char *name)
{
    if (!name)
        return NULL;
    char *label = malloc(strlen(name) * 3 + 1);
    if (!label)
        return NULL;
    char *out = label;
    for (const unsigned char *c = (const unsigned char *)name; *c; ++c) {
        const int letter = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z');
        const int digit = *c >= '0' && *c <= '9';
        if (letter || (digit && c != (const unsigned char *)name)) {
            *out++ = (char)*c;
        } else {
            sprintf(out, "_%02x", *c);
            out += 3;
        }
    }
    *out = '\0';
    return label;
}

/* The unit's object path into `path`; 0, or -1 when too long or no memory. */
static int unit_path(char *path, size_t size, const char *unit)
{
    char *label = service_path_escape(unit);
    if (!label)
        return -1;
    const int n = snprintf(path, size, "%s%s_2eservice", UNIT_PREFIX, label);
    free(label);
    if (n < 0 || (size_t)n >= size) {
        TRACE(2, "FAILED");
        return -1;
    }
    return 0;
}

/* The module's bus connection, opened when needed; NULL without a bus. */
static sd_bus *service_bus(void)
{
    if (bus && sd_bus_is_open(bus) <= 0)
        bus = sd_bus_flush_close_unref(bus);
    if (bus)
        return bus;
    const int ret = system_bus_open(&bus, call_timeout_us);
    if (ret < 0) {
        TRACE(2, "FAILED: ret : %d (%s)", ret, strerror(-ret));
        return NULL;
    }
    return bus;
}

/* Reads a string property of the unit into `value` (freed by the caller).
 * 0, or a negative errno. */
static int read_unit_property(const char *unit, const char *property, char **value)
{
    char path[UNIT_PATH_MAX];
    *value = NULL;
    if (unit_path(path, sizeof path, unit) != 0)
        return -ENAMETOOLONG;
    sd_bus *connection = service_bus();
    if (!connection)
        return -ENOTCONN;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int ret = sd_bus_get_property_string(connection, SYSTEMD_SERVICE, path, UNIT_INTERFACE, property, &error,
                                               value);
    if (ret < 0)
        TRACE(2, "GET PROPERTY FAILED: ret : %d (%s) -- err.name: %s err.message: %s", ret, strerror(-ret),
              error.name ? error.name : "", error.message ? error.message : "");
    sd_bus_error_free(&error);
    return ret;
}

/* Whether systemd could not be asked or did not answer at all: no bus, a
 * time-out, nobody owning its name (no point in asking again now). */
static int no_answer(int ret)
{
    return ret == -ETIMEDOUT || ret == -ENOTCONN || ret == -ECONNRESET || ret == -EHOSTUNREACH || ret == -ENXIO;
}

enum load_result { LOAD_LOADED, LOAD_NOT_LOADED, LOAD_NO_ANSWER };

static enum load_result service_is_loaded(const char *unit)
{
    static const char *const not_loaded[] = { "masked", "stub", "not-found", "merged" };
    char *state = NULL;
    int ret = -EIO;
    for (int attempt = 0; attempt < LOAD_TRIES; ++attempt) {
        ret = read_unit_property(unit, "LoadState", &state);
        if (ret >= 0 || ret == -EINVAL || ret == -ENAMETOOLONG)
            break;
        if (no_answer(ret))
            return LOAD_NO_ANSWER;
    }
    if (ret < 0 || !state) {
        TRACE(2, "FAILED");
        free(state);
        return LOAD_NOT_LOADED;
    }
    enum load_result result = LOAD_LOADED;
    for (size_t i = 0; i < sizeof not_loaded / sizeof not_loaded[0]; ++i)
        if (strncmp(state, not_loaded[i], strlen(not_loaded[i])) == 0)
            result = LOAD_NOT_LOADED;
    TRACE(2, "%s: LoadState %s DONE", unit, state);
    free(state);
    return result;
}

static void free_list(void)
{
    d_list *element;
    while ((element = service_list.next) != NULL) {
        d_list_remove(element);
        struct service_entry *entry = element->data;
        if (entry)
            free(entry->unit);
        free(entry);
        d_list_delete(element);
    }
    list_built = 0;
}

static int service_add(const char *unit, int32_t owner)
{
    TRACE(2, "service: %s", unit);
    struct service_entry *entry = calloc(1, sizeof *entry);
    d_list *element = entry ? d_list_create() : NULL;
    if (entry)
        entry->unit = strdup(unit);
    if (!entry || !element || !entry->unit) {
        TRACE(2, "FAILED");
        if (entry)
            free(entry->unit);
        free(entry);
        d_list_delete(element);
        return -1;
    }
    entry->owner = owner;
    entry->running = -1;
    element->data = entry;
    d_list *last = &service_list;
    while (last->next)
        last = last->next;
    d_list_add(last, element);
    TRACE(2, "service: %s added", unit);
    return 0;
}

/*
 * Builds the list from the task's parameter. 0 when built, -1 when systemd
 * could not be asked (the list stays empty; the next run tries again).
 * Units that are not loaded are reported only once the list is complete,
 * so a retry does not repeat the warning.
 */
static int build_list(struct task *task)
{
    if (!task->parameter) {
        list_built = 1;
        return 0;
    }
    TRACE(2, "param: <%s>", task->parameter);
    char *copy = strdup(task->parameter);
    char *missing = copy ? calloc(1, strlen(copy) + 2) : NULL; /* names, each + "\n" */
    if (!copy || !missing) {
        free(copy);
        free(missing);
        return -1;
    }
    int result = 0;
    char *cursor = copy;
    for (;;) {
        char *blank = strchr(cursor, ' ');
        if (blank)
            *blank = '\0';
        const enum load_result loaded = service_is_loaded(cursor);
        if (loaded == LOAD_NO_ANSWER) {
            result = -1;
            break;
        }
        if (loaded == LOAD_LOADED) {
            service_add(cursor, task->index);
        } else {
            strcat(missing, cursor);
            strcat(missing, "\n");
        }
        if (!blank)
            break;
        cursor = blank + 1;
    }
    if (result != 0) {
        free_list();
    } else {
        list_built = 1;
        for (char *name = missing, *end; (end = strchr(name, '\n')) != NULL; name = end + 1) {
            *end = '\0';
            char text[LOG_TEXT_MAX];
            snprintf(text, sizeof text, "service \"%s\" not loaded/installed", name);
            logger_syslog(3, text);
        }
    }
    free(missing);
    free(copy);
    return result;
}

int service_init(struct task *task)
{
    if (!list_built && build_list(task) != 0)
        TRACE(2, "no answer from systemd: the list is built at a later run");
    task->flags |= TASK_INITIALISED;
    task->flags &= ~TASK_REINIT;
    TRACE(2, "DONE");
    return list_built ? 0 : -1;
}

/* ActiveState of one unit: 1 running, 0 not, -1 undetermined (`ret` gets
 * the read's result). */
static int8_t service_read(const char *unit, int *ret)
{
    char *state = NULL;
    do
        *ret = read_unit_property(unit, "ActiveState", &state);
    while (*ret == -EINTR);
    if (*ret < 0 || !state) {
        free(state);
        return -1;
    }
    const int8_t running = strncmp(state, "activating", 10) == 0 || strncmp(state, "active", 6) == 0;
    TRACE(2, "service: %s -%s running (%s)", unit, running ? "" : " not", state);
    free(state);
    return running;
}

int service_exec(struct task *task)
{
    if (!list_built && build_list(task) != 0) {
        task->error = ENOTCONN;
        return -1;
    }
    task->value = 0;
    int silent = 0; /* systemd did not answer: the other units are not asked */
    for (d_list *element = service_list.next; element; element = element->next) {
        struct service_entry *entry = element->data;
        if (!entry || entry->owner != task->index)
            continue;
        TRACE(2, "service: %s", entry->unit);
        int ret = 0;
        entry->running = silent ? -1 : service_read(entry->unit, &ret);
        if (no_answer(ret))
            silent = 1;
        if (entry->running != 1)
            task->value = 1;
    }
    task->flags |= TASK_VALUE_VALID;
    return 0;
}

int service_logger(struct task *task)
{
    if (task->do_log != 1)
        return 0;
    char text[LOG_TEXT_MAX];
    logger_format_id(text, sizeof text, task);
    size_t length = strlen(text);
    length += (size_t)snprintf(text + length, sizeof text - length, "value: %d ", task->value);
    if (task->state == 0) {
        snprintf(text + length, sizeof text - length, "all services are up and running");
    } else {
        int count = 0;
        for (d_list *element = service_list.next; element; element = element->next) {
            const struct service_entry *entry = element->data;
            count += entry && entry->running == 0;
        }
        length += (size_t)snprintf(text + length, sizeof text - length, "Service%s:", count == 1 ? "" : "s");
        int named = 0;
        for (d_list *element = service_list.next; element && length < LOG_NAMES_MAX; element = element->next) {
            const struct service_entry *entry = element->data;
            if (!entry || entry->running != 0)
                continue;
            length += (size_t)snprintf(text + length, sizeof text - length, "%s %s", named ? "," : "", entry->unit);
            named++;
        }
        if (length < sizeof text)
            snprintf(text + length, sizeof text - length, " %s not running", count == 1 ? "is" : "are");
    }
    logger_syslog(task->state != 0 ? 2 : 0, text);
    task->do_log = 0;
    return 0;
}

void service_set_call_timeout(uint64_t timeout_us)
{
    call_timeout_us = timeout_us;
    if (bus)
        sd_bus_set_method_call_timeout(bus, timeout_us);
}

void service_reset(void)
{
    free_list();
    bus = sd_bus_flush_close_unref(bus);
}
