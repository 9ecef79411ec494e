/*
 * network.h - whether the wired and the Wi-Fi network are in use, decided at
 * the start of every scheduler pass. The Ethernet, Internet and wireless
 * checks skip their readings for a network that is not in use.
 */
#ifndef VIGILD_NETWORK_H
#define VIGILD_NETWORK_H

#include <stddef.h>
#include <stdint.h>

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time-out of one call to systemd (µs): a systemd that does not answer
 * delays a pass by at most this much. */
#define NETWORK_CALL_TIMEOUT_US 2000000u

/* 0 or 1; written by network_check() on the main thread before the tasks
 * of a pass run, read by the checks in the same pass. */
extern int lan_enabled;
extern int wifi_enabled;

/*
 * Refreshes lan_enabled and wifi_enabled: on the first call, and later when
 * networkd's StateChangeTimestampMonotonic differs from the last one read
 * or cannot be read (no bus, no answer). Returns 0.
 */
int network_check(void);

/* The same values as functions. */
int network_lan_enabled(void);
int network_wifi_enabled(void);

/* The INI callback for eth0.network: [Link] Unmanaged and ActivationPolicy
 * (names and words without regard to case). Returns 1 (go on). */
int network_lan_handler(void *user, const char *section, const char *name, const char *value);

/* wifi_enabled for the text of wifi.conf: 1 when it cannot be tokenized or
 * is not an object; else 1 only when the top-level key "enabled" (any case)
 * holds "true" (any case, quoted or not). */
int network_wifi_from_text(const char *text, size_t length);

/* For a gated check whose network is off: no log-file record, the counters
 * start again, and a task that was not OK returns to state 0 with its issue
 * cleared by the notifier of this run. */
void network_task_off(struct task *task);

/* Tests: the call time-out, and the start state (first check pending, bus
 * connection closed). */
void network_set_call_timeout(uint64_t timeout_us);
void network_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_NETWORK_H */
