/*
 * process.c - list of child processes of tasks, reaped by the main loop.
 */
#include "process.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/wait.h>

#include "common.h"
#include "timer.h"

/* Newest first; main thread only. */
static d_list process_list = { NULL, NULL, -2, NULL };
/* One flag stands for any number of ended children, since pending SIGCHLDs merge; process_reap
   therefore loops. */
static volatile sig_atomic_t child_pending;
static sigset_t child_set;

void sig_child_handler(int signal, siginfo_t *info, void *context)
{
    (void)context;
    if (info && info->si_signo != signal)
        return; /* false event */
    /* The handler leaves the list and the tasks alone, because it may interrupt the main thread
       while it is changing them. */
    child_pending = 1;
    timer_wake();
}

int process_init(void)
{
    sigemptyset(&child_set);
    sigaddset(&child_set, SIGCHLD);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = sig_child_handler;
    /* SA_SIGINFO selects the three-argument handler; SA_NOCLDSTOP keeps children that merely stop
       from raising the signal. */
    action.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, NULL) != 0) {
        TRACE(0, "FAILED: %s", strerror(errno));
        return -1;
    }
    TRACE(2, "INIT done");
    return 0;
}

int process_add(int pid, struct task *task)
{
    d_list *element = d_list_create();
    if (!element) {
        TRACE(2, "FAILED: no memory for pid %d", pid);
        return -1;
    }
    /* Set only once the element exists, so a failure leaves the task as it was. */
    task->pid = pid;
    element->data = task;
    d_list_add(&process_list, element);
    TRACE(2, "%s: pid %d", task->name, pid);
    return 0;
}

/* Returns non-zero on a match, the reverse of strcmp. */
static int process_cmp(const void *data, const void *key)
{
    return ((const struct task *)data)->pid == *(const int *)key;
}

int process_remove(int pid)
{
    /* The search begins after the static head, which carries no task. */
    d_list *element = d_list_search(process_list.next, process_cmp, &pid);
    if (!element) {
        TRACE(2, "pid %d: MISSING", pid);
        return -1;
    }
    struct task *task = element->data;
    task->flags |= TASK_REINIT;
    task->pid = 0;
    d_list_delete(d_list_remove(element));
    TRACE(2, "%s: pid %d ended", task->name, pid);
    return 0;
}

int process_reap(void)
{
    if (!child_pending)
        return 0;
    /* Cleared before the loop: a child that ends while it runs sets the flag again and is picked
       up by the next call. */
    child_pending = 0;
    int reaped = 0;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        /* 0 means that the remaining children still run, -1 usually that there are none. */
        if (pid <= 0)
            break;
        TRACE(2, "reaped pid %d status %d", (int)pid, status);
        /* The result is ignored, so a child that was not registered is reaped and counted as well. */
        process_remove((int)pid);
        reaped++;
    }
    return reaped;
}

void process_suspend_sig(void)
{
    pthread_sigmask(SIG_BLOCK, &child_set, NULL);
}

void process_continue_sig(void)
{
    pthread_sigmask(SIG_UNBLOCK, &child_set, NULL);
}
