/*
 * network.c - whether the wired and the Wi-Fi network are in use.
 *
 * At the start of every scheduler pass network_check() reads
 * StateChangeTimestampMonotonic of systemd-networkd.service; only when it
 * changed (or cannot be read) are the two configuration files evaluated
 * again:
 *  - /var/lib/evse/etc/systemd/network/eth0.network (section [Link],
 *    Unmanaged and ActivationPolicy) for the wired network;
 *  - /var/lib/evse/orrin/wifi.conf (the top-level key "enabled") for Wi-Fi.
 * Paths go through the root prefix. Main thread only.
 */
#include "network.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "common.h"
#include "parse_ini.h"
#include "parse_json.h"
#include "system_bus.h"

/* Maintains the flags lan_enabled and wifi_enabled, which stay as they are while networkd's time
   stamp does. Otherwise network_check_lan() runs the INI file through network_lan_handler(), which
   leaves its findings in two static variables, and network_check_wifi() passes the JSON text to
   network_wifi_from_text(). The bus connection is kept between passes and opened again once it is
   lost. The defaults differ: when its file cannot be opened, the wired network counts as in use
   and Wi-Fi does not. */
#define LAN_FILE "/var/lib/evse/etc/systemd/network/eth0.network"
#define WIFI_FILE "/var/lib/evse/orrin/wifi.conf"
#define WIFI_MAX_BYTES 2048
#define WIFI_MAX_TOKENS 32

/* In systemd's escaped object paths "_2d" stands for the hyphen and "_2e" for the dot. */
#define NETWORKD_PATH "/org/freedesktop/systemd1/unit/systemd_2dnetworkd_2eservice"

int lan_enabled;
int wifi_enabled;

static int first_check = 1;
/* The first pass stores no stamp, so the second pass normally finds a difference from 0 and
   evaluates the files once more. */
static uint64_t last_timestamp;
/* -1 not seen, 0 or 1; reset before every parse of eth0.network. */
static int ini_unmanaged = -1;
static int ini_activation_policy = -1;

static sd_bus *bus;                              /* NULL until the first read */
static uint64_t call_timeout_us = NETWORK_CALL_TIMEOUT_US;

/* Words for off (zero) and on (one); word_in() needs the NULL at the end of each list. Unmanaged
   is turned round, so 1 speaks for a network in use in both rows. Row 0 must stay Unmanaged,
   because network_lan_handler() picks its target by row number. */
static const struct {
    const char *key;
    const char *zero[3];
    const char *one[5];
} word_table[] = {
    { "Unmanaged", { "true", "yes", NULL }, { "false", "no", NULL } },
    { "ActivationPolicy", { "down", "always-down", NULL }, { "up", "always-up", "manual", "bound", NULL } },
};

static int word_in(const char *word, const char *const *words)
{
    for (; *words; ++words)
        if (strcasecmp(word, *words) == 0)
            return 1;
    return 0;
}

int network_lan_handler(void *user, const char *section, const char *name, const char *value)
{
    (void)user;
    if (!section || !name || !value || strcasecmp(section, "Link") != 0)
        return 1;
    for (size_t row = 0; row < sizeof word_table / sizeof word_table[0]; ++row) {
        if (strcasecmp(name, word_table[row].key) != 0)
            continue;
        int *target = row == 0 ? &ini_unmanaged : &ini_activation_policy;
        /* A word in neither list leaves the earlier value, which is -1 if the key has not matched
           before. */
        if (word_in(value, word_table[row].zero))
            *target = 0;
        else if (word_in(value, word_table[row].one))
            *target = 1;
        TRACE(3, "%s=%s -> %d", name, value, *target);
    }
    return 1;
}

static void network_check_lan(void)
{
    char path[4096];
    FILE *file = root_path(path, sizeof path, LAN_FILE) == 0 ? fopen(path, "re") : NULL;
    if (!file) {
        TRACE(2, "%s: %s", LAN_FILE, strerror(errno));
        lan_enabled = 1;
        return;
    }
    /* Without this reset, a key since removed from the file would still count with its old value. */
    ini_unmanaged = -1;
    ini_activation_policy = -1;
    const int result = parse_ini_stream(file, network_lan_handler, NULL);
    fclose(file);
    if (result != 0) {
        TRACE(2, "%s: parse error at line %d", LAN_FILE, result);
        lan_enabled = 1;
        return;
    }
    const int unmanaged = ini_unmanaged;
    const int policy = ini_activation_policy;
    /* One key alone decides; with both, both must be 1, so Unmanaged=no (1) and
       ActivationPolicy=down (0) give 0. With neither key the result is 0. */
    if (policy < 0)
        lan_enabled = unmanaged >= 0 ? unmanaged : 0;
    else if (unmanaged < 0)
        lan_enabled = policy;
    else
        lan_enabled = unmanaged == 1 && policy == 1;
}

static int token_is(const char *text, const json_token *token, const char *word)
{
    const size_t length = (size_t)(token->end - token->start);
    /* Comparing the lengths first keeps a longer key such as "enabled2" from matching "enabled". */
    return token->start >= 0 && token->end >= token->start && strlen(word) == length &&
           strncasecmp(text + token->start, word, length) == 0;
}

int network_wifi_from_text(const char *text, size_t length)
{
    json_parser parser;
    json_token tokens[WIFI_MAX_TOKENS];
    json_init(&parser, tokens, WIFI_MAX_TOKENS);
    const int count = json_parse(&parser, text, length);
    /* Text that is not a JSON object counts as in use, unlike a file that cannot be opened. */
    if (count <= 0 || tokens[0].type != JSON_OBJECT)
        return 1;
    if (count == 1)
        return 0;
    /* Only a key of the top-level object counts: its parent is token 0. A
     * value that reads "enabled" (an SSID, a mode) is not the switch. */
    for (int i = 1; i < count; ++i) {
        if (tokens[i].parent != 0 || tokens[i].type != JSON_STRING || !token_is(text, &tokens[i], "enabled"))
            continue;
        /* A key's value is the next token and has the key as its parent: in {"enabled": true}
           token 1 is the key, token 2 holds true, and the result is 1. */
        if (i + 1 < count && tokens[i + 1].parent == i)
            return token_is(text, &tokens[i + 1], "true");
        return 0;
    }
    return 0;
}

static void network_check_wifi(void)
{
    char path[4096];
    const int fd = root_path(path, sizeof path, WIFI_FILE) == 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        TRACE(2, "%s: %s", WIFI_FILE, strerror(errno));
        wifi_enabled = 0;
        return;
    }
    char text[WIFI_MAX_BYTES + 1];
    size_t length = 0;
    for (;;) {
        /* One read may return only part of the file, so reading goes on until the end, an error or
           2048 bytes; whatever has arrived by then is evaluated. */
        const ssize_t n = read(fd, text + length, WIFI_MAX_BYTES - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += (size_t)n;
        if (length == WIFI_MAX_BYTES)
            break;
    }
    close(fd);
    text[length] = '\0';
    wifi_enabled = network_wifi_from_text(text, length);
}

/* The unit's time stamp into `value`; 0, or a negative errno. */
static int read_timestamp(uint64_t *value)
{
    /* Releasing a closed connection sets bus to NULL, which makes the block below open a new one. */
    if (bus && sd_bus_is_open(bus) <= 0)
        bus = sd_bus_flush_close_unref(bus);
    int ret = 0;
    if (!bus) {
        ret = system_bus_open(&bus, call_timeout_us);
        if (ret < 0) {
            TRACE(2, "bus_default FAILED: ret : %d (%s)", ret, strerror(-ret));
            return ret;
        }
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ret = sd_bus_get_property_trivial(bus, "org.freedesktop.systemd1", NETWORKD_PATH, "org.freedesktop.systemd1.Unit",
                                      "StateChangeTimestampMonotonic", &error, 't', value);
    if (ret < 0)
        TRACE(2, "get_property FAILEd: ret : %d (%s)", ret, strerror(-ret));
    sd_bus_error_free(&error);
    return ret;
}

int network_check(void)
{
    if (!first_check) {
        uint64_t timestamp = 0;
        /* When the stamp cannot be read, last_timestamp keeps its value and both files are
           evaluated in this pass. */
        if (read_timestamp(&timestamp) == 0) {
            if (timestamp == last_timestamp)
                return 0;
            last_timestamp = timestamp;
        }
    }
    network_check_lan();
    network_check_wifi();
    TRACE(2, "lan: %d wifi: %d", lan_enabled, wifi_enabled);
    first_check = 0;
    return 0;
}

int network_lan_enabled(void)
{
    return lan_enabled;
}

int network_wifi_enabled(void)
{
    return wifi_enabled;
}

void network_task_off(struct task *task)
{
    task->do_logfile = 0;
    /* Counts from before the network went off must not add to those taken after it returns. */
    memset(task->counter, 0, sizeof task->counter);
    /* State 0 together with do_notify makes common_notifier() clear the issue. A task already at 0
       sets no request, so later passes with the network off do not repeat it. */
    if (task->state != 0) {
        TRACE(2, "CB%02d: network off, issue cleared", task->ID);
        task->state = 0;
        task->do_notify = 1;
    }
}

void network_set_call_timeout(uint64_t timeout_us)
{
    /* Kept for connections opened later; one already open is changed at once below. */
    call_timeout_us = timeout_us;
    if (bus)
        sd_bus_set_method_call_timeout(bus, timeout_us);
}

void network_reset(void)
{
    first_check = 1;
    last_timestamp = 0;
    lan_enabled = 0;
    wifi_enabled = 0;
    ini_unmanaged = -1;
    ini_activation_policy = -1;
    /* sd-bus accepts NULL here and returns NULL, so this also works with no connection open. */
    bus = sd_bus_flush_close_unref(bus);
}
