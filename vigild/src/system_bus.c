/*
 * system_bus.c - bounded sd-bus connections to the system bus.
 *
 * sd_bus_open_system() starts the connection at once: its method-call
 * time-out can only be set afterwards, and the authentication that the
 * first call waits for is bounded only by sd-bus's own limit (90 s). Here
 * the time-out is set before the start, and the start is awaited with the
 * same bound.
 */
#include "system_bus.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

/* Fallback when DBUS_SYSTEM_BUS_ADDRESS is not set. */
#define SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"

static uint64_t monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* Drives the connection until it is ready; 0, or a negative errno. */
static int wait_ready(sd_bus *bus, uint64_t timeout_us)
{
    const uint64_t deadline = monotonic_us() + timeout_us;
    for (;;) {
        int ret = sd_bus_is_ready(bus);
        if (ret != 0)
            return ret < 0 ? ret : 0;
        ret = sd_bus_process(bus, NULL);
        if (ret < 0)
            return ret;
        if (ret > 0)
            continue;
        const uint64_t now = monotonic_us();
        if (now >= deadline)
            return -ETIMEDOUT;
        ret = sd_bus_wait(bus, deadline - now);
        if (ret < 0)
            return ret;
    }
}

int system_bus_open(sd_bus **bus, uint64_t timeout_us)
{
    *bus = NULL;
    sd_bus *b = NULL;
    int ret = sd_bus_new(&b);
    if (ret < 0)
        return ret;
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address)
        address = SYSTEM_BUS_ADDRESS;
    if ((ret = sd_bus_set_address(b, address)) < 0 || (ret = sd_bus_set_bus_client(b, 1)) < 0 ||
        (ret = sd_bus_set_method_call_timeout(b, timeout_us)) < 0 || (ret = sd_bus_start(b)) < 0 ||
        (ret = wait_ready(b, timeout_us)) < 0) {
        /* Not flushed: what a silent bus did not read would be waited for. */
        sd_bus_close_unref(b);
        return ret;
    }
    *bus = b;
    return 0;
}
