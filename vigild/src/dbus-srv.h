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
 * emits the queued signals. Without a bus, or after the connection is
 * lost, the listener connects again after a back-off (1 s doubled up to
 * 5 s), owns the name again and announces the issues (NewIssues: every
 * active one; ClearedIssues: those cleared meanwhile). Returns 0, or -1
 * when a thread cannot be created (the daemon runs on without D-Bus).
 */
int d_bus_srv_init(void);

/* Ends both threads, drops the queue and closes the connection (the name
 * goes). For tests and a clean exit; d_bus_srv_init() may follow again. */
void d_bus_srv_stop(void);

/* 1 while the service has a connection to the bus: passes queue their
 * signals only then (at most 64 waiting; more are dropped). */
int d_bus_srv_connected(void);
/* Signal messages waiting for the sender. */
int d_bus_srv_queue_length(void);
/* Tests: while `hold` is 1 the sender sends nothing, as a sender thread
 * that has not been scheduled yet; what was queued waits (and goes with
 * its connection). */
void d_bus_srv_hold_sender(int hold);
/* 0 while the listener is connected (or has not tried yet); -1 while it
 * is not, after a failed attempt or a lost connection. A name held by
 * another connection counts as connected: it serves on until the bus hands
 * the name over. */
int d_bus_srv_listener_status(void);
/* Tests, before d_bus_srv_init(): the back-off between connection attempts
 * (ms), `first_ms` doubled after each failure up to `max_ms`. */
void d_bus_srv_set_reconnect_delay(unsigned int first_ms, unsigned int max_ms);

/* Stamps every slot with `now` - 1; nothing counts as changed before the
 * first pass. */
void d_bus_srv_issue_init(time_t now);

/* The notifier hook: a state other than 0 raises the issue of `id`, 0
 * clears one raise. An issue is active while raises outnumber clears; its
 * time changes only when it becomes active or inactive. Unknown ids are
 * ignored. Returns 0. */
int d_bus_srv_issue_update(int id, int state);

/* After each scheduler pass, with the (wall-clock) time read at the start
 * of the pass: queues NewIssues and then ClearedIssues, (u tick, as
 * issues), for the issues that became active or inactive since their last
 * signal, and wakes the sender. Without a connection nothing is queued:
 * the changes wait for the announcement. Signals are sent only on the
 * connection they were queued for; those not sent when it went wait as
 * changes for the next announcement. Returns 0. */
int d_bus_srv_send_issues(time_t tick);

/* The issues that became active or inactive since they were last collected
 * (slot order): raised ones (count not 0) and cleared ones; each is
 * collected once. Returns the total. */
int d_bus_srv_collect_changes(struct issue_changes *changes);
/* Like d_bus_srv_collect_changes(), with every active issue among the
 * raised ones: what a (re)connection announces. */
int d_bus_srv_collect_announcement(struct issue_changes *changes);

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
