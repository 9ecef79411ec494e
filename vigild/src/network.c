/*
 * network.c - network state. Placeholder until the networkd and Wi-Fi
 * configuration are read: both networks count as in use.
 */
#include "network.h"

#include "common.h"

int lan_enabled;
int wifi_enabled;

int network_check(void)
{
    lan_enabled = 1;
    wifi_enabled = 1;
    TRACE(3, "lan: %d wifi: %d", lan_enabled, wifi_enabled);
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
