/*
 * init.h - start-up of the modules and the tasks.
 */
#ifndef VIGILD_INIT_H
#define VIGILD_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises the analyser, notifier, logger, log-file and D-Bus modules
 * (a D-Bus failure only means running without it), then calls `init` of
 * every enabled task in list order. Returns 0. */
int init(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_INIT_H */
