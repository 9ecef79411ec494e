/*
 * dbus-srv.h - the issue table of the com board ("CB00" .. "CB32", "CBnn")
 * and the daemon's D-Bus issue service.
 *
 * The table is shared by the main thread (notifier, scheduler) and the
 * D-Bus threads; every function here takes the table mutex itself, only
 * for the walk or update of the table, and calls nothing else while
 * holding it.
 */
#ifndef VIGILD_DBUS_SRV_H
#define VIGILD_DBUS_SRV_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ISSUE_TABLE_SIZE 35

/* One active issue as listed (GetListing). */
struct issue_entry {
    uint32_t time;     /* s since the epoch when it became active */
    const char *issue; /* "CB05"; static text */
};

/* Issue texts whose state changed in one pass. */
struct issue_changes {
    const char *raised[ISSUE_TABLE_SIZE];
    int raised_count;
    const char *cleared[ISSUE_TABLE_SIZE];
    int cleared_count;
};

/*
 * Start-up (after the analyser, notifier, logger and log-file modules):
 * stamps the table with the start time minus one second and starts the
 * D-Bus service: the listener thread, which connects to the system bus,
 * owns the bus name (gdata_get_dbus_busname()) and answers GetListing,
 * Introspect and ChangeInterfaceAvailability (every other method call gets
 * org.freedesktop.DBus.Error.UnknownMethod), and the sender thread, which
 * emits the queued signals. Returns 0, or -1 when a thread cannot be
 * created (the daemon runs on without D-Bus).
 */
int d_bus_srv_init(void);

/* Ends both threads, drops the queue and closes the connection (the name
 * goes). For tests and a clean exit; d_bus_srv_init() may follow again. */
void d_bus_srv_stop(void);

/* 1 while the sender thread can send: signals are queued only then (at
 * most 64 waiting; more are dropped). */
int d_bus_srv_sender_running(void);
/* Signal messages waiting for the sender. */
int d_bus_srv_queue_length(void);
/* 0 while the listener serves or has not failed; -1 after it ended on a
 * failure (no bus, connection lost). A name held by another connection
 * does not end it: it serves on until the bus hands the name over. */
int d_bus_srv_listener_status(void);

/* Stamps every slot with `now` - 1 (nothing counts as changed before the
 * first pass). */
void d_bus_srv_issue_init(time_t now);

/* The notifier hook: a state other than 0 raises the issue of `id`, 0
 * clears one raise. An issue is active while raises outnumber clears; its
 * time changes only when it becomes active or inactive. Unknown ids are
 * ignored. Returns 0. */
int d_bus_srv_issue_update(int id, int state);

/* After each scheduler pass, with the time read at the start of the pass:
 * queues NewIssues and then ClearedIssues, (u tick, as issues), for the
 * issues that changed since `tick`, and wakes the sender. Returns 0. */
int d_bus_srv_send_issues(time_t tick);

/* The issues that changed at or after `tick` (slot order): raised ones
 * (count not 0) and cleared ones. Returns the total. */
int d_bus_srv_collect_changes(time_t tick, struct issue_changes *changes);

/* Copies the active issues (slot order) into `entries` (room for `max`);
 * returns how many there are. */
int d_bus_srv_issue_listing(struct issue_entry *entries, int max);

/* Tests: back to the start contents (nothing active, all enabled). */
void d_bus_srv_issue_reset(void);

/* Availability flag of an issue (ChangeInterfaceAvailability): set to 1
 * when `available` is 1, else 0. 0, or -1 for an id not in the table. */
int d_bus_srv_ID_set_enabled(int id, int available);
/* The flag, or -1 for an id not in the table. */
int d_bus_srv_ID_is_enabled(int id);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_DBUS_SRV_H */
