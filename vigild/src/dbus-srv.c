/*
 * dbus-srv.c - the issue table and the D-Bus issue service.
 *
 * The table has 35 slots: slot k holds "CB%02d" for k = 0..32, slot 33 the
 * unnumbered "CBnn" (id 99), slot 34 is empty. An id's home slot is
 * id % 35; the lookup walks upward from there to the last slot.
 *
 * The D-Bus side runs on two threads of its own that share one private
 * connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
 * socket):
 *  - the listener connects, owns the bus name and answers method calls; it
 *    waits in poll() on the connection's socket and on an eventfd, never
 *    inside libdbus, so the sender can write at any time. When there is no
 *    bus, or the connection is lost, it connects again after a back-off
 *    (1 s, doubled up to 5 s), owns the name again and announces the
 *    issues: NewIssues with every active one, ClearedIssues with those
 *    cleared while no signal could be sent. The checks run on meanwhile;
 *  - the sender sends the signal messages that d_bus_srv_send_issues()
 *    queues after each scheduler pass.
 * Each slot of the table notes whether its issue became active or inactive
 * since its last signal; a pass signals exactly those, so a wall clock that
 * is set back repeats no signal, and changes made without a connection
 * wait for the announcement.
 * A signal belongs to the connection it was queued for: one that was not
 * sent when that connection went is dropped, never sent on the next one
 * after that connection's announcement (a pass's NewIssues would then tell
 * a client of an issue cleared since). Its issues are marked changed again,
 * so that the next announcement or pass signals what holds by then; so are
 * those of a signal that a lost connection may not have delivered.
 * The queue mutex guards the connection hand-over, the queue and the
 * threads' flags; the table mutex guards the table. The two are never held
 * together, and no lock is held while a message is sent.
 */
#include "dbus-srv.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common.h"
#include "gdata.h"
#include "timer.h"

#define EMPTY_ID 0xffffffffu

struct issue_slot {
    uint32_t id;       /* the task's ID; EMPTY_ID marks an empty slot */
    const char *issue; /* published identifier */
    int32_t time;      /* s since the epoch of the last change to or from active */
    int32_t cnt;       /* raises not yet cleared; active while >= 1 */
    int32_t enabled;   /* availability flag, 0 or 1 */
    int32_t changed;   /* 1: became active or inactive since its last signal */
};

#define SLOT(k, text) { (k), (text), -1, 0, 1, 0 }

/* Guarded by issue_table_mutex. */
static struct issue_slot issue_table[ISSUE_TABLE_SIZE] = {
    SLOT(0, "CB00"),  SLOT(1, "CB01"),  SLOT(2, "CB02"),  SLOT(3, "CB03"),  SLOT(4, "CB04"),
    SLOT(5, "CB05"),  SLOT(6, "CB06"),  SLOT(7, "CB07"),  SLOT(8, "CB08"),  SLOT(9, "CB09"),
    SLOT(10, "CB10"), SLOT(11, "CB11"), SLOT(12, "CB12"), SLOT(13, "CB13"), SLOT(14, "CB14"),
    SLOT(15, "CB15"), SLOT(16, "CB16"), SLOT(17, "CB17"), SLOT(18, "CB18"), SLOT(19, "CB19"),
    SLOT(20, "CB20"), SLOT(21, "CB21"), SLOT(22, "CB22"), SLOT(23, "CB23"), SLOT(24, "CB24"),
    SLOT(25, "CB25"), SLOT(26, "CB26"), SLOT(27, "CB27"), SLOT(28, "CB28"), SLOT(29, "CB29"),
    SLOT(30, "CB30"), SLOT(31, "CB31"), SLOT(32, "CB32"), SLOT(99, "CBnn"),
    { EMPTY_ID, NULL, -1, -1, 0, 0 },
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
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k) {
        issue_table[k].time = (int32_t)(now - 1);
        issue_table[k].changed = 0;
    }
    pthread_mutex_unlock(&issue_table_mutex);
}

void d_bus_srv_issue_reset(void)
{
    pthread_mutex_lock(&issue_table_mutex);
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k) {
        issue_table[k].time = -1;
        issue_table[k].cnt = issue_table[k].id == EMPTY_ID ? -1 : 0;
        issue_table[k].enabled = issue_table[k].id == EMPTY_ID ? 0 : 1;
        issue_table[k].changed = 0;
    }
    pthread_mutex_unlock(&issue_table_mutex);
}

/* ------------------------------------------------------------------ D-Bus */

/* Fallback when DBUS_SYSTEM_BUS_ADDRESS is not set. */
#define SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"
/* Signals waiting for the sender at most; more are dropped (traced). */
#define SIGNAL_QUEUE_MAX 64
/* The listener wakes at least this often (ms) even without traffic. */
#define LISTENER_POLL_MS 60000
/* Back-off between connection attempts (ms): the first, doubled after each
 * failure up to the last. */
#define RECONNECT_FIRST_MS 1000u
#define RECONNECT_MAX_MS 5000u
/* At most this long (ms) for the bus to authenticate a new connection. */
#define CONNECT_TIMEOUT_MS 5000

#define ISSUES_INTERFACE "com.kovanta.State2.Issues"
#define ISSUES_PATH "/com/kovanta/Monitoring1"
#define NETWORK_INTERFACE "com.kovanta.Config1.Network"
#define INTROSPECTABLE_INTERFACE "org.freedesktop.DBus.Introspectable"

static const char introspection_monitoring[] =
    "<node>\n"
    "    <interface name='com.kovanta.State2.Issues'>\n"
    "        <method name='GetListing'>\n"
    "            <arg type='a(us)' name='activeIssues' direction='out'/>\n"
    "        </method>\n"
    "        <signal name='ClearedIssues'>\n"
    "            <arg type='u' name='timestamp'/>\n"
    "            <arg type='as' name='issues'/>\n"
    "        </signal>\n"
    "        <signal name='NewIssues'>\n"
    "            <arg type='u' name='timestamp'/>\n"
    "            <arg type='as' name='issues'/>\n"
    "        </signal>\n"
    "    </interface>\n"
    "    <interface name='org.freedesktop.DBus.Introspectable'>\n"
    "        <method name='Introspect'>\n"
    "            <arg type='s' name='xml_data' direction='out'/>\n"
    "        </method>\n"
    "    </interface>\n"
    "</node>\n";

/* The nodes above the issue object list their child, so that a walk of
 * Introspect from "/" (morvend's discovery) reaches it. */
static const struct {
    const char *path;
    const char *xml;
} introspection_table[] = {
    { "/", "<node>\n    <node name='com'/>\n</node>\n" },
    { "/com", "<node>\n    <node name='kovanta'/>\n</node>\n" },
    { "/com/kovanta", "<node>\n    <node name='Monitoring1'/>\n</node>\n" },
    { ISSUES_PATH, introspection_monitoring },
};
static const char introspection_empty[] = "<node>\n</node>\n";

/* Interface groups of ChangeInterfaceAvailability; each list ends with -1. */
static const struct {
    const char *name;
    int ids[ISSUE_TABLE_SIZE];
} interface_table[] = {
    { "WiFi", { 1, 2, 4, 9, 10, -1 } },
    { "LAN", { 11, 12, 13, -1 } },
    { "Cell", { 14, 15, 16, 17, 18, 19, -1 } },
    { NULL, { -1 } },
};

typedef int (*method_handler)(DBusConnection *connection, DBusMessage *message);
static int d_bus_srv_GetListing(DBusConnection *connection, DBusMessage *message);
static int d_bus_srv_Introspect(DBusConnection *connection, DBusMessage *message);
static int d_bus_srv_ChangeInterfaceAvailability(DBusConnection *connection, DBusMessage *message);

static const struct {
    const char *interface;
    const char *member;
    method_handler handler;
} method_table[] = {
    { ISSUES_INTERFACE, "GetListing", d_bus_srv_GetListing },
    { INTROSPECTABLE_INTERFACE, "Introspect", d_bus_srv_Introspect },
    { NETWORK_INTERFACE, "ChangeInterfaceAvailability", d_bus_srv_ChangeInterfaceAvailability },
    { NULL, NULL, NULL },
};

struct msg_node {
    DBusMessage *message;                   /* one reference, owned by the node */
    const char *issues[ISSUE_TABLE_SIZE];   /* the issues it signals (the table's texts) */
    int count;
    struct msg_node *next;
};

/* Guards every field of `service` below. */
static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Signalled (with queue_mutex) when a connection comes or goes, a message
 * was queued, or the service stops. */
static pthread_cond_t queue_cond = PTHREAD_COND_INITIALIZER;

static struct {
    DBusConnection *connection; /* the listener's while it is connected, else NULL;
                                 * the sender takes a reference of its own to send */
    struct msg_node *head;
    struct msg_node *tail;
    int queued;                 /* nodes in the queue, all for the present connection */
    unsigned int generation;    /* counts the changes of `connection` */
    int running;                /* 1 from d_bus_srv_init() until d_bus_srv_stop() */
    int stop;                   /* d_bus_srv_stop() asks both threads to end */
    int hold_sender;            /* tests: the sender leaves the queue alone */
} service;

/* Written by d_bus_srv_init() before the threads start (and by tests before
 * it); read-only while they run. */
static int wake_fd = -1;               /* eventfd that wakes the listener's poll */
static pthread_t listener_thread;
static pthread_t sender_thread;
static int listener_started;
static int sender_started;
static char *bus_address;              /* DBUS_SYSTEM_BUS_ADDRESS at the start, else the standard socket */
static unsigned int reconnect_first_ms = RECONNECT_FIRST_MS;
static unsigned int reconnect_max_ms = RECONNECT_MAX_MS;
/* Written by their own thread only: -1 after a failure. */
static atomic_int listener_status;
static atomic_int sender_status;

static void wake_listener(void)
{
    const uint64_t one = 1;
    if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        TRACE(3, "wake-up failed: %s", strerror(errno));
}

/* libdbus calls it when incoming messages were queued, on whatever thread
 * read them (the sender's flush reads too). */
static void dispatch_status_changed(DBusConnection *connection, DBusDispatchStatus status, void *data)
{
    (void)connection;
    (void)data;
    if (status == DBUS_DISPATCH_DATA_REMAINS)
        wake_listener();
}

static int stopping(void)
{
    pthread_mutex_lock(&queue_mutex);
    const int stop = service.stop;
    pthread_mutex_unlock(&queue_mutex);
    return stop;
}

/* Blocks in the calling thread every signal the daemon handles, so that
 * their handlers run on the main thread. */
static void d_bus_srv_init_signals(void)
{
    sigset_t handled;
    timer_handled_signals(&handled);
    pthread_sigmask(SIG_BLOCK, &handled, NULL);
}

static void trace_error(DBusError *error)
{
    if (dbus_error_is_set(error)) {
        TRACE(3, "Connection Error (%s)\n", error->message);
        dbus_error_free(error);
    }
}

static int64_t monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* libdbus waits for the authentication without a bound (a bus socket that
 * accepts and stays silent would hold the listener for good); it is driven
 * here with one. Then Hello has libdbus's call time-out. */
static int await_authentication(DBusConnection *connection, DBusError *error)
{
    const int64_t deadline = monotonic_ms() + CONNECT_TIMEOUT_MS;
    while (!dbus_connection_get_is_authenticated(connection)) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0 || stopping() || !dbus_connection_get_is_connected(connection)) {
            dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, "the bus did not authenticate the connection");
            return 0;
        }
        dbus_connection_read_write(connection, (int)(left < 100 ? left : 100));
    }
    return 1;
}

static DBusConnection *d_bus_srv_connect(DBusError *error)
{
    if (!bus_address) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "no bus address");
        return NULL;
    }
    DBusConnection *connection = dbus_connection_open_private(bus_address, error);
    if (!connection)
        return NULL;
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (!await_authentication(connection, error) || !dbus_bus_register(connection, error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return NULL;
    }
    return connection;
}

/* Sends `reply` (consumed) and flushes. 0, or -1 when it was not sent. */
static int send_reply(DBusConnection *connection, DBusMessage *reply)
{
    const dbus_bool_t sent = dbus_connection_send(connection, reply, NULL);
    dbus_connection_flush(connection);
    dbus_message_unref(reply);
    return sent ? 0 : -1;
}

static int d_bus_srv_GetListing(DBusConnection *connection, DBusMessage *message)
{
    DBusMessage *reply = dbus_message_new_method_return(message);
    if (!reply) {
        TRACE(3, "dbus_message_new_method_return() failed");
        return -1;
    }
    struct issue_entry entries[ISSUE_TABLE_SIZE];
    int count = d_bus_srv_issue_listing(entries, ISSUE_TABLE_SIZE);
    if (count > ISSUE_TABLE_SIZE)
        count = ISSUE_TABLE_SIZE;

    DBusMessageIter args, array, entry;
    dbus_bool_t ok = TRUE;
    dbus_message_iter_init_append(reply, &args);
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(us)", &array);
    for (int i = 0; ok && i < count; ++i) {
        const dbus_uint32_t time_s = entries[i].time;
        const char *issue = entries[i].issue;
        ok = dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, NULL, &entry) &&
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT32, &time_s) &&
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &issue) &&
             dbus_message_iter_close_container(&array, &entry);
    }
    ok = ok && dbus_message_iter_close_container(&args, &array);
    if (!ok) {
        TRACE(3, "dbus_message_append_args() failed");
        dbus_message_unref(reply);
        return -1;
    }
    return send_reply(connection, reply);
}

static int d_bus_srv_Introspect(DBusConnection *connection, DBusMessage *message)
{
    DBusMessage *reply = dbus_message_new_method_return(message);
    if (!reply)
        return -1;
    const char *path = dbus_message_get_path(message);
    const char *xml = introspection_empty;
    for (size_t i = 0; path && i < sizeof introspection_table / sizeof introspection_table[0]; ++i)
        if (strcmp(path, introspection_table[i].path) == 0)
            xml = introspection_table[i].xml;
    if (!dbus_message_append_args(reply, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        return -1;
    }
    return send_reply(connection, reply);
}

/* "accepted" when a group's name begins `name` and all its ids are in the
 * table (their flags are then set), else "failed". */
static const char *change_availability(const char *name, int available)
{
    for (int row = 0; interface_table[row].name; ++row) {
        const char *group = interface_table[row].name;
        if (strncmp(name, group, strlen(group)) != 0)
            continue;
        int missing = 0;
        for (const int *id = interface_table[row].ids; *id != -1; ++id)
            if (d_bus_srv_ID_set_enabled(*id, available) != 0)
                missing = 1;
        TRACE(2, "group %s: available %d", group, available);
        return missing ? "failed" : "accepted";
    }
    return "failed";
}

static int d_bus_srv_ChangeInterfaceAvailability(DBusConnection *connection, DBusMessage *message)
{
    DBusError error;
    dbus_error_init(&error);
    const char *name = NULL;
    dbus_bool_t available = FALSE;
    const char *result = "failed";
    if (dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_BOOLEAN, &available,
                              DBUS_TYPE_INVALID))
        result = change_availability(name, available ? 1 : 0);
    else
        TRACE(3, "dbus_message_get_args() failed");
    dbus_error_free(&error);

    DBusMessage *reply = dbus_message_new_method_return(message);
    if (!reply) {
        TRACE(3, "dbus_message_new_method_return() failed");
        return -1;
    }
    if (!dbus_message_append_args(reply, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        return -1;
    }
    return send_reply(connection, reply);
}

/* Answers a method call that matches no row with UnknownMethod, so that no
 * caller waits for its time-out; other messages (the bus's signals) are
 * dropped. */
static void d_bus_srv_unknown(DBusConnection *connection, DBusMessage *message)
{
    const int type = dbus_message_get_type(message);
    TRACE(3, "unknown request - type: %s", dbus_message_type_to_string(type));
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL || dbus_message_get_no_reply(message))
        return;
    char text[512];
    snprintf(text, sizeof text, "Method %s of interface %s unknown",
             dbus_message_get_member(message) ? dbus_message_get_member(message) : "",
             dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "");
    DBusMessage *reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, text);
    if (reply)
        send_reply(connection, reply);
}

static void d_bus_srv_dispatch(DBusConnection *connection, DBusMessage *message)
{
    for (int row = 0; method_table[row].interface; ++row) {
        if (dbus_message_is_method_call(message, method_table[row].interface, method_table[row].member)) {
            TRACE(2, "call method: %s", method_table[row].member);
            method_table[row].handler(connection, message);
            return;
        }
    }
    d_bus_srv_unknown(connection, message);
}

static struct msg_node *take_queue(void);
static void free_nodes(struct msg_node *node);
static void mark_unsent(const struct msg_node *node);

/* Hands the connection (or NULL) to the sender and lets passes queue
 * signals for it; drops the signals still queued for the one before and
 * marks their issues changed. Returns the connection's generation. */
static unsigned int publish_connection(DBusConnection *connection)
{
    pthread_mutex_lock(&queue_mutex);
    service.connection = connection;
    if (++service.generation == 0) /* 0 stands for no connection */
        service.generation = 1;
    const unsigned int generation = service.generation;
    struct msg_node *unsent = take_queue();
    pthread_cond_broadcast(&queue_cond);
    pthread_mutex_unlock(&queue_mutex);
    mark_unsent(unsent);
    free_nodes(unsent);
    return generation;
}

/* Serves method calls until the connection is lost or the service stops. */
static void serve(DBusConnection *connection)
{
    int fd = -1;
    if (!dbus_connection_get_unix_fd(connection, &fd)) {
        TRACE(2, "dbus_connection_get_unix_fd() failed");
        atomic_store(&listener_status, -1);
        return;
    }
    dbus_connection_set_dispatch_status_function(connection, dispatch_status_changed, NULL, NULL);
    while (!stopping()) {
        DBusMessage *message;
        while ((message = dbus_connection_pop_message(connection)) != NULL) {
            d_bus_srv_dispatch(connection, message);
            dbus_message_unref(message);
        }
        if (!dbus_connection_get_is_connected(connection)) {
            TRACE(1, "connection to the bus lost: connecting again");
            atomic_store(&listener_status, -1);
            break;
        }
        struct pollfd fds[2] = { { fd, POLLIN, 0 }, { wake_fd, POLLIN, 0 } };
        if (poll(fds, 2, LISTENER_POLL_MS) < 0 && errno != EINTR) {
            TRACE(2, "poll failed: %s", strerror(errno));
            atomic_store(&listener_status, -1);
            break;
        }
        uint64_t count;
        if (fds[1].revents & POLLIN)
            while (read(wake_fd, &count, sizeof count) > 0) {
            }
        dbus_connection_read_write(connection, 0);
    }
    dbus_connection_set_dispatch_status_function(connection, NULL, NULL, NULL);
}

/* Connects and asks for the bus name; the connection, or NULL (traced
 * unless `quiet`: a missing bus is traced once, not on every retry). */
static DBusConnection *d_bus_srv_open(int quiet)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = d_bus_srv_connect(&error);
    if (!connection) {
        if (quiet) {
            dbus_error_free(&error);
        } else {
            TRACE(2, "dbus_bus_get() failed");
            trace_error(&error);
        }
        atomic_store(&listener_status, -1);
        return NULL;
    }

    /* A request that cannot take the name over waits in the bus's queue:
     * the name comes to this connection when its owner leaves, so the
     * listener serves on (its unique name meanwhile) rather than leave the
     * name's callers without answers later. */
    const int ret = dbus_bus_request_name(connection, gdata_get_dbus_busname(),
                                          DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
    if (ret != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        TRACE(2, "dbus_bus_request_name() failed: %d", ret);
        trace_error(&error);
    } else {
        TRACE(1, "serving %s", gdata_get_dbus_busname());
    }
    atomic_store(&listener_status, 0);
    return connection;
}

/* Waits `ms` unless the service stops first; 1 when it stops. */
static int back_off(unsigned int ms)
{
    const int64_t deadline = monotonic_ms() + ms;
    while (!stopping()) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return 0;
        struct pollfd wake = { wake_fd, POLLIN, 0 };
        if (poll(&wake, 1, (int)left) > 0) {
            uint64_t count;
            while (read(wake_fd, &count, sizeof count) > 0) {
            }
        }
    }
    return 1;
}

static void d_bus_srv_announce(unsigned int generation);

/* The listener thread: connects, serves, and connects again when the bus
 * was missing or the connection is lost, until the service stops. */
static void *d_bus_srv_main(void *unused)
{
    (void)unused;
    d_bus_srv_init_signals();
    unsigned int delay_ms = reconnect_first_ms;
    int failures = 0;
    while (!stopping()) {
        DBusConnection *connection = d_bus_srv_open(failures > 0);
        if (connection) {
            if (failures > 0)
                TRACE(1, "connected to the bus again");
            failures = 0;
            delay_ms = reconnect_first_ms;
            d_bus_srv_announce(publish_connection(connection));
            serve(connection);
            publish_connection(NULL);
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        } else {
            if (failures++ == 0)
                TRACE(1, "no bus: connecting again every %u ms at most", reconnect_max_ms);
        }
        if (back_off(delay_ms))
            break;
        if (!connection)
            delay_ms = delay_ms * 2 > reconnect_max_ms ? reconnect_max_ms : delay_ms * 2;
    }
    return NULL;
}

/* Detaches the whole queue; the caller owns the nodes. */
static struct msg_node *take_queue(void)
{
    struct msg_node *nodes = service.head;
    service.head = service.tail = NULL;
    service.queued = 0;
    return nodes;
}

static void free_nodes(struct msg_node *node)
{
    while (node) {
        struct msg_node *next = node->next;
        dbus_message_unref(node->message);
        free(node);
        node = next;
    }
}

/* Marks `count` issues as changed again, their signal not sent (or
 * perhaps not delivered): the next announcement or pass signals them as
 * they are then. */
static void mark_changed(const char *const *issues, int count)
{
    pthread_mutex_lock(&issue_table_mutex);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < ISSUE_TABLE_SIZE; ++k)
            if (issue_table[k].issue && strcmp(issue_table[k].issue, issues[i]) == 0)
                issue_table[k].changed = 1;
    pthread_mutex_unlock(&issue_table_mutex);
}

static void mark_unsent(const struct msg_node *node)
{
    for (; node; node = node->next)
        mark_changed(node->issues, node->count);
}

static void send_nodes(DBusConnection *connection, const struct msg_node *node)
{
    const struct msg_node *first = node;
    for (; node; node = node->next) {
        if (!dbus_connection_send(connection, node->message, NULL)) {
            TRACE(2, "dbus_connection_send(\"msg\") failed");
            atomic_store(&sender_status, -1);
        }
        dbus_connection_flush(connection);
    }
    /* libdbus drops what a lost connection could not write, silently. */
    if (!dbus_connection_get_is_connected(connection))
        mark_unsent(first);
}

/* The sender thread: sends what is queued whenever there is a connection.
 * Messages queued while there is none wait for the next one. At the stop
 * it sends what it can and ends. */
static void *d_bus_srv_msg_sender(void *unused)
{
    (void)unused;
    d_bus_srv_init_signals();
    pthread_mutex_lock(&queue_mutex);
    for (;;) {
        while (!service.stop && !(service.head && service.connection && !service.hold_sender))
            pthread_cond_wait(&queue_cond, &queue_mutex);
        if (!(service.head && service.connection))
            break;
        struct msg_node *nodes = take_queue();
        DBusConnection *connection = dbus_connection_ref(service.connection);
        pthread_mutex_unlock(&queue_mutex);
        send_nodes(connection, nodes);
        dbus_connection_unref(connection);
        free_nodes(nodes);
        pthread_mutex_lock(&queue_mutex);
    }
    pthread_mutex_unlock(&queue_mutex);
    return NULL;
}

/* Appends `message` (its reference passes to the queue), the signal of
 * `issues` for the connection of `generation`. 0, or -1 when it was
 * released instead: service stopped, queue full, another connection since,
 * no memory. */
static int d_bus_srv_msg_queue_add(DBusMessage *message, const char *const *issues, int count,
                                   unsigned int generation)
{
    struct msg_node *node = malloc(sizeof *node);
    if (!node) {
        TRACE(3, "FAIL");
        dbus_message_unref(message);
        return -1;
    }
    node->message = message;
    node->count = count < ISSUE_TABLE_SIZE ? count : ISSUE_TABLE_SIZE;
    memcpy(node->issues, issues, (size_t)node->count * sizeof *issues);
    node->next = NULL;
    pthread_mutex_lock(&queue_mutex);
    const int running = service.running && generation == service.generation && service.connection;
    const int full = service.queued >= SIGNAL_QUEUE_MAX;
    if (running && !full) {
        if (service.tail)
            service.tail->next = node;
        else
            service.head = node;
        service.tail = node;
        service.queued++;
        pthread_cond_broadcast(&queue_cond);
    }
    pthread_mutex_unlock(&queue_mutex);
    if (running && !full)
        return 0;
    if (full)
        TRACE(2, "signal queue full: %s dropped", dbus_message_get_member(message));
    dbus_message_unref(message);
    free(node);
    return -1;
}

/* A NewIssues or ClearedIssues signal (u tick, as issues), or NULL. */
static DBusMessage *d_bus_create_signals(const char *member, time_t tick, const char *const *issues, int count)
{
    DBusMessage *message = dbus_message_new_signal(gdata_get_dbus_path(), gdata_get_dbus_if(), member);
    if (!message) {
        TRACE(3, "dbus_message_new_signal() failed");
        return NULL;
    }
    const dbus_uint32_t time_s = (dbus_uint32_t)tick;
    if (!dbus_message_append_args(message, DBUS_TYPE_UINT32, &time_s, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &issues,
                                  count, DBUS_TYPE_INVALID)) {
        TRACE(3, "dbus_message_append_args() failed");
        dbus_message_unref(message);
        return NULL;
    }
    return message;
}

/* Queues the signals for `changes`, NewIssues first, stamped `tick`, for
 * the connection of `generation`. The number queued, or -1 when one could
 * not be built or queued (later ones are then not built; the issues of
 * both are marked changed again). */
static int d_bus_srv_create_signal_messages(time_t tick, const struct issue_changes *changes,
                                            unsigned int generation)
{
    for (int i = 0; i < changes->raised_count; ++i)
        TRACE(2, "%s: time: %ld %s", changes->raised[i], (long)tick, "NewIssue");
    for (int i = 0; i < changes->cleared_count; ++i)
        TRACE(2, "%s: time: %ld %s", changes->cleared[i], (long)tick, "ClearedIssue");

    const struct {
        const char *member;
        const char *const *issues;
        int count;
    } signals[] = {
        { "NewIssues", changes->raised, changes->raised_count },
        { "ClearedIssues", changes->cleared, changes->cleared_count },
    };
    int queued = 0;
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        if (signals[i].count == 0)
            continue;
        DBusMessage *message = d_bus_create_signals(signals[i].member, tick, signals[i].issues, signals[i].count);
        if (message && d_bus_srv_msg_queue_add(message, signals[i].issues, signals[i].count, generation) == 0) {
            queued++;
            continue;
        }
        TRACE(2, "%s not queued", signals[i].member);
        for (; i < sizeof signals / sizeof signals[0]; ++i)
            mark_changed(signals[i].issues, signals[i].count);
        return -1;
    }
    return queued;
}

/* The generation of the present connection, or 0 without one. */
static unsigned int connection_generation(void)
{
    pthread_mutex_lock(&queue_mutex);
    const unsigned int generation = service.connection ? service.generation : 0;
    pthread_mutex_unlock(&queue_mutex);
    return generation;
}

int d_bus_srv_send_issues(time_t tick)
{
    /* Without a connection the changes stay noted for the announcement. */
    const unsigned int generation = connection_generation();
    if (generation == 0)
        return 0;
    struct issue_changes changes;
    if (d_bus_srv_collect_changes(&changes) > 0)
        d_bus_srv_create_signal_messages(tick, &changes, generation);
    return 0;
}

/* On every (re)connection: peers that came or stayed learn the table. */
static void d_bus_srv_announce(unsigned int generation)
{
    struct issue_changes changes;
    if (d_bus_srv_collect_announcement(&changes) > 0)
        d_bus_srv_create_signal_messages(time(NULL), &changes, generation);
}

int d_bus_srv_init(void)
{
    d_bus_srv_issue_init(time(NULL));
    dbus_threads_init_default();

    pthread_mutex_lock(&queue_mutex);
    service.connection = NULL;
    service.stop = 0;
    service.running = 1;
    pthread_mutex_unlock(&queue_mutex);
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    free(bus_address);
    bus_address = strdup(address && *address ? address : SYSTEM_BUS_ADDRESS);
    atomic_store(&listener_status, 0);
    atomic_store(&sender_status, 0);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    /* The threads start with the handled signals blocked. */
    sigset_t handled, previous;
    timer_handled_signals(&handled);
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    int result = 0;
    listener_started = pthread_create(&listener_thread, NULL, d_bus_srv_main, NULL) == 0;
    sender_started = listener_started && pthread_create(&sender_thread, NULL, d_bus_srv_msg_sender, NULL) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (!listener_started || !sender_started) {
        TRACE(2, "unable to create D-Bus listener");
        pthread_mutex_lock(&queue_mutex);
        service.running = 0;
        service.stop = 1;
        pthread_cond_broadcast(&queue_cond);
        pthread_mutex_unlock(&queue_mutex);
        wake_listener();
        result = -1;
    }
    return result;
}

void d_bus_srv_stop(void)
{
    pthread_mutex_lock(&queue_mutex);
    service.stop = 1;
    pthread_cond_broadcast(&queue_cond);
    pthread_mutex_unlock(&queue_mutex);
    wake_listener();
    if (listener_started)
        pthread_join(listener_thread, NULL);
    if (sender_started)
        pthread_join(sender_thread, NULL);
    listener_started = sender_started = 0;

    /* The listener closed its connection before it ended. */
    pthread_mutex_lock(&queue_mutex);
    service.running = 0;
    struct msg_node *left = take_queue();
    pthread_mutex_unlock(&queue_mutex);
    free_nodes(left);
    if (wake_fd >= 0) {
        close(wake_fd);
        wake_fd = -1;
    }
    free(bus_address);
    bus_address = NULL;
}

int d_bus_srv_connected(void)
{
    pthread_mutex_lock(&queue_mutex);
    const int connected = service.connection != NULL;
    pthread_mutex_unlock(&queue_mutex);
    return connected;
}

void d_bus_srv_set_reconnect_delay(unsigned int first_ms, unsigned int max_ms)
{
    reconnect_first_ms = first_ms > 0 ? first_ms : 1;
    reconnect_max_ms = max_ms > reconnect_first_ms ? max_ms : reconnect_first_ms;
}

void d_bus_srv_hold_sender(int hold)
{
    pthread_mutex_lock(&queue_mutex);
    service.hold_sender = hold;
    pthread_cond_broadcast(&queue_cond);
    pthread_mutex_unlock(&queue_mutex);
}

int d_bus_srv_queue_length(void)
{
    pthread_mutex_lock(&queue_mutex);
    const int queued = service.queued;
    pthread_mutex_unlock(&queue_mutex);
    return queued;
}

int d_bus_srv_listener_status(void)
{
    return atomic_load(&listener_status);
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
        if (slot->cnt == 0) {
            slot->time = (int32_t)now;
            slot->changed = 1;
        }
        slot->cnt++;
    } else {
        if (slot->cnt == 1) {
            slot->time = (int32_t)now;
            slot->changed = 1;
        }
        if (slot->cnt > 0)
            slot->cnt--;
    }
    const char *issue = slot->issue;
    const int cnt = slot->cnt;
    pthread_mutex_unlock(&issue_table_mutex);
    TRACE(2, "ID: %s -- state: %d(%s) -- cnt: %d", issue, state, state ? "NOK" : "OK", cnt);
    return 0;
}

/* Fills `changes` from the table and clears every slot's mark: changed
 * slots, or with `all_active` every active one too. */
static int collect(struct issue_changes *changes, int all_active)
{
    changes->raised_count = 0;
    changes->cleared_count = 0;
    pthread_mutex_lock(&issue_table_mutex);
    for (int k = 0; k < ISSUE_TABLE_SIZE; ++k) {
        struct issue_slot *slot = &issue_table[k];
        if (slot->id == EMPTY_ID || !slot->issue)
            continue;
        if (slot->cnt != 0 && (slot->changed || all_active))
            changes->raised[changes->raised_count++] = slot->issue;
        else if (slot->cnt == 0 && slot->changed)
            changes->cleared[changes->cleared_count++] = slot->issue;
        slot->changed = 0;
    }
    pthread_mutex_unlock(&issue_table_mutex);
    return changes->raised_count + changes->cleared_count;
}

int d_bus_srv_collect_changes(struct issue_changes *changes)
{
    return collect(changes, 0);
}

int d_bus_srv_collect_announcement(struct issue_changes *changes)
{
    return collect(changes, 1);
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
