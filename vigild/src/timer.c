/*
 * timer.c - SIGALRM tick on multiples of the tick period.
 */
#include "timer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include "common.h"
#include "gdata.h"

/* Paces the main loop with a periodic SIGALRM. The handlers only set tick_counter and wake_flag,
   and runrun_wait reads and clears them while the handled signals are blocked. timer_init must run
   before timer_suspend and timer_continue are of use, as it fills the alarm_set they share. */
static volatile sig_atomic_t tick_counter; /* ticks since the last wait */
static volatile sig_atomic_t wake_flag;    /* another handler has work for the main loop */
static sigset_t alarm_set;

void sig_alarm_handler(int signal)
{
    (void)signal;
    tick_counter++;
}

void timer_wake(void)
{
    wake_flag = 1;
}

void timer_handled_signals(sigset_t *set)
{
    /* runrun_wait blocks and reopens exactly these signals, so a new handler that calls timer_wake
       needs its signal in this list. */
    static const int handled[] = { SIGALRM, SIGCHLD, SIGUSR1, SIGTERM, SIGQUIT, SIGHUP, SIGINT };
    sigemptyset(set);
    for (size_t i = 0; i < sizeof(handled) / sizeof(handled[0]); ++i)
        sigaddset(set, handled[i]);
}

void timer_suspend(void)
{
    pthread_sigmask(SIG_BLOCK, &alarm_set, NULL);
}

void timer_continue(void)
{
    pthread_sigmask(SIG_UNBLOCK, &alarm_set, NULL);
}

int timer_first_expiry(time_t now, int period)
{
    if (period <= 0)
        return 1;
    /* At 125 with period 60 this gives 60 - 5 = 55, so the first tick falls on 180. The result is
       at least 1, which matters because setitimer takes a first value of 0 as disarming the timer. */
    return period - (int)(now % period);
}

int timer_init(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_alarm_handler;
    sigemptyset(&action.sa_mask);
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);

    /* Blocked before the timer starts, so an early tick stays pending until runrun_wait; alarm_set
       must be filled by then. */
    timer_suspend();
    if (sigaction(SIGALRM, &action, NULL) != 0) {
        TRACE(0, "FAILED: %s", strerror(errno));
        return -1;
    }
    const time_t now = time(NULL);
    const int period = gdata_get_intervalsteps();
    struct itimerval timer;
    memset(&timer, 0, sizeof(timer));
    timer.it_interval.tv_sec = period;
    timer.it_value.tv_sec = timer_first_expiry(now, period);
    TRACE(2, "it_interval.tv_sec: %d it_value.tv_sec: %d", (int)timer.it_interval.tv_sec,
          (int)timer.it_value.tv_sec);
    if (setitimer(ITIMER_REAL, &timer, NULL) != 0) {
        TRACE(0, "FAILED: %s", strerror(errno));
        return -1;
    }
    const long long secs = (long long)now;
    TRACE(2, "INIT done: %02d:%02d:%02d", (int)(secs / 3600 % 24), (int)(secs / 60 % 60),
          (int)(secs % 60));
    return 0;
}

int runrun_wait(void)
{
    sigset_t handled;
    sigset_t previous;
    timer_handled_signals(&handled);
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    /* Signals blocked by the caller, such as SIGALRM, are let through during the wait as well. */
    sigset_t wait_mask = previous;
    for (int signo = 1; signo < NSIG; ++signo)
        if (sigismember(&handled, signo) == 1)
            sigdelset(&wait_mask, signo);

    int woken = 0;
    for (;;) {
        /* Checked before the tick, which stays counted for the next call when both have happened. */
        if (wake_flag) {
            wake_flag = 0;
            woken = 1;
            break;
        }
        if (tick_counter) {
            /* Several missed ticks lead to a single pass. */
            tick_counter = 0;
            break;
        }
        /* Swaps the mask and sleeps in one step. A tick left pending during the pass is delivered
           here at once, and the signals are blocked again on return. */
        sigsuspend(&wait_mask);
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return woken;
}
