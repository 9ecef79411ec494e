/*
 * requests.c - the exit and re-initialisation requests noted by the signal
 * handlers.
 */
#include "requests.h"

#include <signal.h>

#include "timer.h"

/* Noted by the handlers on the main thread, taken by the main loop. */
static volatile sig_atomic_t exit_signal;
static volatile sig_atomic_t reinit_requested;

void sig_exit_handler(int signal)
{
    exit_signal = signal;
    timer_wake();
}

void sig_reinit_handler(int signal)
{
    (void)signal;
    reinit_requested = 1;
    timer_wake();
}

int requests_exit_signal(void)
{
    return exit_signal;
}

int requests_take_reinit(void)
{
    if (!reinit_requested)
        return 0;
    reinit_requested = 0;
    return 1;
}
