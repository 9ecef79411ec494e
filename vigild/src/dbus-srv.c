/*
 * dbus-srv.c - the issue table and the D-Bus issue service.
 *
 * The table has 35 slots: slot k holds "CB%02d" for k = 0..32, slot 33 the
 * unnumbered "CBnn" (id 99), slot 34 is empty. An id's home slot is
 * id % 35; the lookup walks upward from there to the last slot.
 *
 * The D-Bus side (listener and sender threads) is not built yet: until then
 * d_bus_srv_init() only stamps the table and d_bus_srv_send_issues() only
 * traces the changes of each pass.
 */
#include "dbus-srv.h"

#include <pthread.h>

#include "common.h"

#define EMPTY_ID 0xffffffffu

struct issue_slot {
    uint32_t id;       /* the task's ID; EMPTY_ID marks an empty slot */
    const char *issue; /* published identifier */
    int32_t time;      /* s since the epoch of the last change to or from active */
    int32_t cnt;       /* raises not yet cleared; active while >= 1 */
    int32_t enabled;   /* availability flag, 0 or 1 */
};

#define SLOT(k, text) { (k), (text), -1, 0, 1 }

/* Guarded by issue_table_mutex. */
static struct issue_slot issue_table[ISSUE_TABLE_SIZE] = {
    SLOT(0, "CB00"),  SLOT(1, "CB01"),  SLOT(2, "CB02"),  SLOT(3, "CB03"),  SLOT(4, "CB04"),
    SLOT(5, "CB05"),  SLOT(6, "CB06"),  SLOT(7, "CB07"),  SLOT(8, "CB08"),  SLOT(9, "CB09"),
    SLOT(10, "CB10"), SLOT(11, "CB11"), SLOT(12, "CB12"), SLOT(13, "CB13"), SLOT(14, "CB14"),
    SLOT(15, "CB15"), SLOT(16, "CB16"), SLOT(17, "CB17"), SLOT(18, "CB18"), SLOT(19, "CB19"),
    SLOT(20, "CB20"), SLOT(21, "CB21"), SLOT(22, "CB22"), SLOT(23, "CB23"), SLOT(24, "CB24"),
    SLOT(25, "CB25"), SLOT(26, "CB26"), SLOT(27, "CB27"), SLOT(28, "CB28"), SLOT(29, "CB29"),
    SLOT(30, "CB30"), SLOT(31, "CB31"), SLOT(32, "CB32"), SLOT(99, "CBnn"),
    { EMPTY_ID, NULL, -1, -1, 0 },
};

/* Guards every field of issue_table. */
static pthread_mutex_t issue_table_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Slot of `id`, or NULL. Call with the mutex held. */
static struct issue_slot *find_slot(int id)
{
    if (id < 0)
        return NULL;
    for (unsigned int k = (unsigned int)id % ISSUE_TABLE_SIZE; k < ISSUE_TABLE_SIZE; ++k)
        if (issue_table[k].id == (uint32_t)id)
            return &issue_table[k];
    return NULL;
}

void d_bus_srv_issue_init(time_t now)
{
    pthread_mutex_lock(&issue_table_mutex);
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k)
        issue_table[k].time = (int32_t)(now - 1);
    pthread_mutex_unlock(&issue_table_mutex);
}

void d_bus_srv_issue_reset(void)
{
    pthread_mutex_lock(&issue_table_mutex);
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k) {
        issue_table[k].time = -1;
        issue_table[k].cnt = issue_table[k].id == EMPTY_ID ? -1 : 0;
        issue_table[k].enabled = issue_table[k].id == EMPTY_ID ? 0 : 1;
    }
    pthread_mutex_unlock(&issue_table_mutex);
}

int d_bus_srv_init(void)
{
    d_bus_srv_issue_init(time(NULL));
    TRACE(2, "issue table ready; no D-Bus service in this build");
    return 0;
}

int d_bus_srv_issue_update(int id, int state)
{
    const time_t now = time(NULL);
    pthread_mutex_lock(&issue_table_mutex);
    struct issue_slot *slot = find_slot(id);
    if (!slot) {
        pthread_mutex_unlock(&issue_table_mutex);
        TRACE(2, "ID %d: not in the issue table", id);
        return 0;
    }
    if (state != 0) {
        if (slot->cnt == 0)
            slot->time = (int32_t)now;
        slot->cnt++;
    } else {
        if (slot->cnt == 1)
            slot->time = (int32_t)now;
        if (slot->cnt > 0)
            slot->cnt--;
    }
    const char *issue = slot->issue;
    const int cnt = slot->cnt;
    pthread_mutex_unlock(&issue_table_mutex);
    TRACE(2, "ID: %s -- state: %d(%s) -- cnt: %d", issue, state, state ? "NOK" : "OK", cnt);
    return 0;
}

int d_bus_srv_collect_changes(time_t tick, struct issue_changes *changes)
{
    changes->raised_count = 0;
    changes->cleared_count = 0;
    pthread_mutex_lock(&issue_table_mutex);
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k) {
        const struct issue_slot *slot = &issue_table[k];
        if (slot->id == EMPTY_ID || !slot->issue || (time_t)slot->time < tick)
            continue;
        if (slot->cnt != 0)
            changes->raised[changes->raised_count++] = slot->issue;
        else
            changes->cleared[changes->cleared_count++] = slot->issue;
    }
    pthread_mutex_unlock(&issue_table_mutex);
    return changes->raised_count + changes->cleared_count;
}

int d_bus_srv_send_issues(time_t tick)
{
    struct issue_changes changes;
    if (d_bus_srv_collect_changes(tick, &changes) == 0)
        return 0;
    for (int i = 0; i < changes.raised_count; ++i)
        TRACE(2, "%s: %s", changes.raised[i], "NewIssue");
    for (int i = 0; i < changes.cleared_count; ++i)
        TRACE(2, "%s: %s", changes.cleared[i], "ClearedIssue");
    return 0;
}

int d_bus_srv_issue_listing(struct issue_entry *entries, int max)
{
    int count = 0;
    pthread_mutex_lock(&issue_table_mutex);
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k) {
        const struct issue_slot *slot = &issue_table[k];
        if (slot->id == EMPTY_ID || slot->cnt < 1)
            continue;
        if (count < max && entries) {
            entries[count].time = (uint32_t)slot->time;
            entries[count].issue = slot->issue;
        }
        count++;
    }
    pthread_mutex_unlock(&issue_table_mutex);
    return count;
}

int d_bus_srv_ID_set_enabled(int id, int available)
{
    pthread_mutex_lock(&issue_table_mutex);
    struct issue_slot *slot = find_slot(id);
    if (slot)
        slot->enabled = available == 1 ? 1 : 0;
    pthread_mutex_unlock(&issue_table_mutex);
    return slot ? 0 : -1;
}

int d_bus_srv_ID_is_enabled(int id)
{
    pthread_mutex_lock(&issue_table_mutex);
    const struct issue_slot *slot = find_slot(id);
    const int enabled = slot ? slot->enabled : -1;
    pthread_mutex_unlock(&issue_table_mutex);
    return enabled;
}
