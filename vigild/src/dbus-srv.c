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
 *  - the listener owns the bus name and answers method calls; it waits in
 *    poll() on the connection's socket and on an eventfd, never inside
 *    libdbus, so the sender can write at any time;
 *  - the sender sends the signal messages that d_bus_srv_send_issues()
 *    queues after each scheduler pass.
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

/* ------------------------------------------------------------------ D-Bus */

/* Fallback when DBUS_SYSTEM_BUS_ADDRESS is not set. */
#define SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"
/* Signals waiting for the sender at most; more are dropped (traced). */
#define SIGNAL_QUEUE_MAX 64
/* The listener wakes at least this often (ms) even without traffic. */
#define LISTENER_POLL_MS 60000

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
    DBusMessage *message; /* one reference, owned by the node */
    struct msg_node *next;
};

/* Guards every field of `service` below. */
static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Signalled (with queue_mutex) when the connection is ready or failed, a
 * message was queued, or the service stops. */
static pthread_cond_t queue_cond = PTHREAD_COND_INITIALIZER;

static struct {
    DBusConnection *connection; /* made by the listener; freed by d_bus_srv_stop() */
    int connection_state;       /* 0 not yet, 1 connected, -1 no bus */
    struct msg_node *head;
    struct msg_node *tail;
    int queued;                 /* nodes in the queue */
    int sender_running;         /* 1 from d_bus_srv_init() until the sender ends */
    int stop;                   /* d_bus_srv_stop() asks both threads to end */
} service;

/* Written once by d_bus_srv_init() before the threads start; read-only after. */
static int wake_fd = -1;               /* eventfd that wakes the listener's poll */
static pthread_t listener_thread;
static pthread_t sender_thread;
static int listener_started;
static int sender_started;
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

static DBusConnection *d_bus_srv_connect(DBusError *error)
{
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address)
        address = SYSTEM_BUS_ADDRESS;
    DBusConnection *connection = dbus_connection_open_private(address, error);
    if (!connection)
        return NULL;
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (!dbus_bus_register(connection, error)) {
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

/* Hands the connection (or the failure to get one) to the sender. */
static void publish_connection(DBusConnection *connection)
{
    pthread_mutex_lock(&queue_mutex);
    service.connection = connection;
    service.connection_state = connection ? 1 : -1;
    pthread_cond_broadcast(&queue_cond);
    pthread_mutex_unlock(&queue_mutex);
}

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
            TRACE(2, "connection to the bus lost");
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

static void *d_bus_srv_main(void *unused)
{
    (void)unused;
    d_bus_srv_init_signals();
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = d_bus_srv_connect(&error);
    if (!connection) {
        TRACE(2, "dbus_bus_get() failed");
        trace_error(&error);
        publish_connection(NULL);
        atomic_store(&listener_status, -1);
        return NULL;
    }
    publish_connection(connection);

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
    serve(connection);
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

/* The sender is gone: nothing is queued from now on. */
static void sender_ended(void)
{
    pthread_mutex_lock(&queue_mutex);
    service.sender_running = 0;
    struct msg_node *left = take_queue();
    pthread_mutex_unlock(&queue_mutex);
    free_nodes(left);
}

static void *d_bus_srv_msg_sender(void *unused)
{
    (void)unused;
    d_bus_srv_init_signals();
    pthread_mutex_lock(&queue_mutex);
    while (service.connection_state == 0 && !service.stop)
        pthread_cond_wait(&queue_cond, &queue_mutex);
    DBusConnection *connection = service.connection_state == 1 ? service.connection : NULL;
    pthread_mutex_unlock(&queue_mutex);
    if (!connection) {
        if (!stopping()) {
            TRACE(2, "dbus_bus_get() failed");
            atomic_store(&sender_status, -1);
        }
        sender_ended();
        return NULL;
    }

    for (;;) {
        pthread_mutex_lock(&queue_mutex);
        while (!service.head && !service.stop)
            pthread_cond_wait(&queue_cond, &queue_mutex);
        struct msg_node *nodes = take_queue();
        const int stop = service.stop;
        pthread_mutex_unlock(&queue_mutex);

        for (struct msg_node *node = nodes; node; node = node->next) {
            if (!dbus_connection_send(connection, node->message, NULL)) {
                TRACE(2, "dbus_connection_send(\"msg\") failed");
                atomic_store(&sender_status, -1);
            }
            dbus_connection_flush(connection);
        }
        free_nodes(nodes);
        if (stop)
            break;
        if (!dbus_connection_get_is_connected(connection)) {
            TRACE(2, "connection to the bus lost: no more signals");
            atomic_store(&sender_status, -1);
            break;
        }
    }
    sender_ended();
    return NULL;
}

/* Appends `message` (its reference passes to the queue). 0, or -1 when it
 * was released instead: no sender, queue full, no memory. */
static int d_bus_srv_msg_queue_add(DBusMessage *message)
{
    struct msg_node *node = malloc(sizeof *node);
    if (!node) {
        TRACE(3, "FAIL");
        dbus_message_unref(message);
        return -1;
    }
    node->message = message;
    node->next = NULL;
    pthread_mutex_lock(&queue_mutex);
    const int running = service.sender_running;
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

/* Queues the signals of one pass, NewIssues first. The number queued, or -1
 * when one could not be built or queued (later ones are then not built). */
static int d_bus_srv_create_signal_messages(time_t tick)
{
    struct issue_changes changes;
    if (d_bus_srv_collect_changes(tick, &changes) == 0)
        return 0;
    for (int i = 0; i < changes.raised_count; ++i)
        TRACE(2, "%s: time: %ld %s", changes.raised[i], (long)tick, "NewIssue");
    for (int i = 0; i < changes.cleared_count; ++i)
        TRACE(2, "%s: time: %ld %s", changes.cleared[i], (long)tick, "ClearedIssue");

    const struct {
        const char *member;
        const char *const *issues;
        int count;
    } signals[] = {
        { "NewIssues", changes.raised, changes.raised_count },
        { "ClearedIssues", changes.cleared, changes.cleared_count },
    };
    int queued = 0;
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        if (signals[i].count == 0)
            continue;
        DBusMessage *message = d_bus_create_signals(signals[i].member, tick, signals[i].issues, signals[i].count);
        if (!message) {
            TRACE(2, "d_bus_create_signals(\"%s\") failed", signals[i].member);
            return -1;
        }
        if (d_bus_srv_msg_queue_add(message) != 0) {
            TRACE(2, "d_bus_srv_msg_queue_add(\"%s\") failed", signals[i].member);
            return -1;
        }
        queued++;
    }
    return queued;
}

int d_bus_srv_send_issues(time_t tick)
{
    d_bus_srv_create_signal_messages(tick);
    return 0;
}

int d_bus_srv_init(void)
{
    d_bus_srv_issue_init(time(NULL));
    dbus_threads_init_default();

    pthread_mutex_lock(&queue_mutex);
    service.connection = NULL;
    service.connection_state = 0;
    service.stop = 0;
    service.sender_running = 1;
    pthread_mutex_unlock(&queue_mutex);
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
        service.sender_running = 0;
        pthread_mutex_unlock(&queue_mutex);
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

    pthread_mutex_lock(&queue_mutex);
    DBusConnection *connection = service.connection;
    service.connection = NULL;
    service.connection_state = 0;
    service.sender_running = 0;
    struct msg_node *left = take_queue();
    pthread_mutex_unlock(&queue_mutex);
    free_nodes(left);
    if (connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    if (wake_fd >= 0) {
        close(wake_fd);
        wake_fd = -1;
    }
}

int d_bus_srv_sender_running(void)
{
    pthread_mutex_lock(&queue_mutex);
    const int running = service.sender_running;
    pthread_mutex_unlock(&queue_mutex);
    return running;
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
