/*
 * network.h - whether the wired and the Wi-Fi network are in use, decided at
 * the start of every scheduler pass. The Ethernet, Internet and wireless
 * checks skip their readings for a network that is not in use.
 */
#ifndef VIGILD_NETWORK_H
#define VIGILD_NETWORK_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 or 1; written by network_check() on the main thread before the tasks
 * of a pass run, read by the checks in the same pass. */
extern int lan_enabled;
extern int wifi_enabled;

/* Refreshes lan_enabled and wifi_enabled. Returns 0. */
int network_check(void);

/* The same values as functions. */
int network_lan_enabled(void);
int network_wifi_enabled(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_NETWORK_H */
