/*
 * system_bus.h - sd-bus connections of the checks to the system bus
 * (systemd's API), each wait bounded.
 */
#ifndef VIGILD_SYSTEM_BUS_H
#define VIGILD_SYSTEM_BUS_H

#include <stdint.h>
#include <systemd/sd-bus.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens a connection of the caller's own to the system bus
 * (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) whose method calls
 * time out after `timeout_us`, and waits at most that long for it to be
 * ready (connected, authenticated, Hello answered): a bus socket that
 * accepts and stays silent costs one time-out, not sd-bus's own 90 s.
 * 0 with `*bus` set, or a negative errno (-ETIMEDOUT for a silent bus) with
 * `*bus` NULL. Main thread only; the caller owns the connection.
 */
int system_bus_open(sd_bus **bus, uint64_t timeout_us);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_SYSTEM_BUS_H */
