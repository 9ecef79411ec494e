/*
 * vigild.h - start-up, command line and the installation of the process
 * signal handlers (the handlers themselves are in requests.h).
 */
#ifndef VIGILD_VIGILD_H
#define VIGILD_VIGILD_H

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon: options, lock file, signals, timer, modules, scheduler.
 * Returns only during start-up: 0 (-h, -d, -v), 255 as -1 (bad option,
 * second instance, timer or child-signal set-up failed). */
int vigild_main(int argc, char *argv[]);

/*
 * Writes to standard error: with `format`, "<name>: " and the message and a
 * line feed. Then mode 0 counts a warning, mode 2 prints the usage text
 * when anything was counted (else only counts), any other mode prints it.
 */
void usage(int mode, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* "Revision: 0.14.0 -- GIT-ID: <commit>" of this build. */
const char *vigild_revision(void);

#ifdef __cplusplus
}
#endif

#endif /* VIGILD_VIGILD_H */
