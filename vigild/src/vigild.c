/*
 * vigild.c - the health monitor's start-up: options, single-instance lock,
 * installation of the signal handlers, then the modules and the scheduler.
 */
#include "vigild.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common.h"
#include "cleanup.h"
#include "gdata.h"
#include "init.h"
#include "network.h"
#include "builtin/service.h"
#include "process.h"
#include "requests.h"
#include "scheduler.h"
#include "timer.h"

#ifndef VIGILD_GIT_ID
#define VIGILD_GIT_ID "0000000000000000000000000000000000000000"
#endif

/* Marks that no option has ended the run yet. It has to differ from 0 (-h) and -1 (bad option),
   which are both real results. */
#define EXIT_UNDECIDED INT_MIN

/* Replaced in vigild_main() by the last path part of argv[0]. It then points into argv and owns
   nothing. */
static const char *progname = "vigild";
/* Messages counted by usage() since the start. A later mode 2 call prints the usage text only when
   this is not 0. */
static int usage_counter;
static int lock_fd = -1;

const char *vigild_revision(void)
{
    return "Revision: 0.14.0 -- GIT-ID: " VIGILD_GIT_ID;
}

static void print_usage_text(void)
{
    /* Everything shown as a default is read from gdata at print time. vigild_main() prints after
       the option loop, so values set by options appear here. */
    const int level = gdata_get_loglevel();
    const int severity = gdata_get_severitylevel();
    FILE *o = stderr;
    fprintf(o, "usage:\n");
    fprintf(o, "%s [-h|--help] | [-d|--dump] [-v|--version]\n", progname);
    fprintf(o, "%s [[-D|--debug] [-s SEV|--severitylevel=SEV] [-L FILE|--logfile=FILE] "
               "[-S SIZE|--logfilesize=SIZE] [-l LEVEL|--loglevel=LEVEL]]\n", progname);
    fprintf(o, "    -h, --help      this message\n");
    fprintf(o, "    -d, --dump      dump internal configuration (can be used as configuration file).\n");
    fprintf(o, "    -D, --debug     enable tracing output - send all output to stderr.\n");
    fprintf(o, "    -L FILE, --logfile=FILE\n");
    fprintf(o, "                use \"FILE\" for logging (default: %s)\n", gdata_get_logfile());
    fprintf(o, "    -S SIZE, --logfilesize=SIZE\n");
    fprintf(o, "                use \"SIZE\" for maximum logfile size in KB (default: %d - min: %d, max: %d)\n",
            gdata_get_logsize() / 1024, GDATA_LOGSIZE_MIN / 1024, GDATA_LOGSIZE_MAX / 1024);
    fprintf(o, "    -C CNT,  --logfilecount=CNT\n");
    fprintf(o, "                use \"CNT\" for maximum number of logfiles preserved (default: %d - min: %d, max: %d)\n",
            gdata_get_logcount(), GDATA_LOGCOUNT_MIN, GDATA_LOGCOUNT_MAX);
    fprintf(o, "    -l LEVEL, --loglevel=LEVEL\n");
    fprintf(o, "                use \"LEVEL\" for logging level (default: %s)\n", gdata_loglevel_word(level));
    fprintf(o, "                valid values: %s, %s, or %s)\n", "fail", "warning", "OK");
    fprintf(o, "    -s SEV, --severitylevel=SEV\n");
    fprintf(o, "                use \"SEV\" for severitylevel level (default: %s)\n", gdata_severity_word(severity));
    fprintf(o, "                valid values: %s, %s, %s, or %s)\n", "critical", "failed", "warning", "OK");
    fprintf(o, "    -v, --version   print git-commit ID.\n");
}

void usage(int mode, const char *name, const char *format, ...)
{
    /* Without a format nothing is written here, yet the mode below still applies. -h uses this to
       request the usage text without a message. */
    if (format) {
        fprintf(stderr, "%s: ", name);
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
    }
    /* Mode 0 only counts, so several bad options give one line each and a single usage text at the
       end. With "-l foo -s bar" the counter reaches 2, and the closing mode 2 call prints the text
       once. */
    if (mode == 0) {
        usage_counter++;
    } else if (mode == 2) {
        if (usage_counter != 0)
            print_usage_text();
        else
            usage_counter = 1;
    } else {
        print_usage_text();
    }
    fflush(stderr);
}

/* Decimal number of an option argument; text that is not a number reads
 * as 0, values beyond int are limited to it. */
static long long option_number(const char *text)
{
    /* Reading stops at the first character that is not a digit, so "12abc" gives 12. */
    return strtoll(text, NULL, 10);
}

/* Narrows without wrapping: 5000000000 becomes INT_MAX, where a plain cast could turn it into an
   unrelated small or negative number. */
static int clamp_int(long long value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : (int)value;
}

/* Tries the file before accepting the name. Opening with O_APPEND and O_CREAT keeps existing
   content but leaves a new, empty file behind if there was none. On failure the previous name
   stays in force and start-up goes on. */
static void option_logfile(const char *name)
{
    if (!is_special_logname(name)) {
        const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            /* Fetched before the warning is put together, because the calls in its argument list
               may change errno. */
            const char *reason = strerror(errno);
            usage(0, progname, "WARNING: option -%c: \"%s\": %s - using \"%s\" instead.", 'L', name,
                  reason, gdata_get_logfile());
            return;
        }
        close(fd);
    }
    gdata_set_logfile(name);
}

/* The words match in any letter case and map to 1, 2 and 3. An unknown word leaves the level as it
   was and is counted by usage(), so the usage text follows, but the start is not refused. */
static void option_loglevel(const char *word)
{
    if (strcasecmp(word, "fail") == 0)
        gdata_set_loglevel(1);
    else if (strcasecmp(word, "warning") == 0)
        gdata_set_loglevel(2);
    else if (strcasecmp(word, "OK") == 0)
        gdata_set_loglevel(3);
    else
        usage(0, progname, "WARNING: option -%c: invalid argument \"%s\" - using \"%s\" instead.", 'l',
              word, gdata_loglevel_word(gdata_get_loglevel()));
}

/* Works like option_loglevel(), but the severity numbers run from 2 (critical) to 5 (OK). The two
   scales must not be mixed: "warning" is 4 here and 2 there. */
static void option_severity(const char *word)
{
    if (strcasecmp(word, "critical") == 0)
        gdata_set_severitylevel(2);
    else if (strcasecmp(word, "failed") == 0)
        gdata_set_severitylevel(3);
    else if (strcasecmp(word, "warning") == 0)
        gdata_set_severitylevel(4);
    else if (strcasecmp(word, "OK") == 0)
        gdata_set_severitylevel(5);
    else
        usage(0, progname, "WARNING: option -%c: invalid argument \"%s\" - using \"%s\" instead.", 's',
              word, gdata_severity_word(gdata_get_severitylevel()));
}

/* How the single-instance lock ended. */
enum lock_result {
    LOCK_TAKEN,
    LOCK_HELD,   /* another instance holds it */
    LOCK_FAILED, /* the lock file cannot be made or locked (traced) */
};

/* Single-instance lock: ".lock" in the log file's directory, locked for
 * writing for the life of the process and holding its process id. */
static enum lock_result is_single_proc(void)
{
    /* The path depends on the log file, so this has to run after the options are read.
       "/var/log/a.log" gives "/var/log/.lock", "/a.log" gives "/.lock", and a name without a slash
       uses the current directory. */
    const char *logfile = gdata_get_logfile();
    const char *slash = strrchr(logfile, '/');
    char *path = NULL;
    int n;
    if (!slash)
        n = asprintf(&path, "./.lock");
    else
        n = asprintf(&path, "%.*s/.lock", (int)(slash - logfile), logfile);
    /* After a failed asprintf() the content of path is undefined, so it is not freed on this way
       out. */
    if (n < 0) {
        TRACE(0, "lock file: out of memory --> terminating");
        return LOCK_FAILED;
    }
    /* Opened without O_TRUNC: at this point another instance may hold the lock, and truncating
       would wipe the process id it wrote. */
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        TRACE(0, "cannot create the lock file %s: %s --> terminating", path, strerror(errno));
        free(path);
        return LOCK_FAILED;
    }
    struct flock lock;
    /* Zero l_start and l_len together with SEEK_SET cover the whole file, however long it grows. */
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    /* F_SETLK does not wait, so a second instance learns at once that the lock is taken. */
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        /* Saved because close() may overwrite errno, which decides between LOCK_HELD and
           LOCK_FAILED. */
        const int error = errno;
        close(fd);
        /* EACCES or EAGAIN: the lock is held, by the running instance. */
        if (error == EACCES || error == EAGAIN) {
            TRACE(2, "%s: %s", path, strerror(error));
            free(path);
            return LOCK_HELD;
        }
        TRACE(0, "cannot lock the lock file %s: %s --> terminating", path, strerror(error));
        free(path);
        return LOCK_FAILED;
    }
    char pid[32];
    const int length = snprintf(pid, sizeof(pid), "%d\n", (int)getpid());
    /* Written only once the lock is ours. The old text is cut first, so a shorter id leaves no
       digits of a longer one behind. A failure is only traced, since the lock and not the text
       keeps other instances out. */
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, (size_t)length, 0) != length)
        TRACE(2, "%s: %s", path, strerror(errno));
    TRACE(2, "lock: %s", path);
    free(path);
    /* The descriptor stays open on purpose: closing any descriptor of this file in the process
       would release the fcntl() lock. */
    lock_fd = fd;
    return LOCK_TAKEN;
}

/* Failures are traced and never stop the start. If one of the exit signals cannot be set, the
   function returns at once and SIGUSR1 keeps its previous action too. */
static void signal_init(void)
{
    static const struct {
        int signo;
        const char *failure;
    } exits[] = {
        { SIGTERM, "SIGTERM FAILED" },
        { SIGQUIT, "SIGQUIT FAILED" },
        { SIGHUP, "SIGHUP  FAILED" },
        { SIGINT, "SIGINT  FAILED" },
    };
    struct sigaction action;
    /* sa_flags stays 0, so without SA_RESTART a blocking call interrupted by one of these signals
       can fail with EINTR. */
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_exit_handler;
    sigemptyset(&action.sa_mask);
    /* All four exit signals are blocked while the handler runs, so a SIGINT arriving during
       SIGTERM waits instead of nesting. */
    for (size_t i = 0; i < sizeof(exits) / sizeof(exits[0]); ++i)
        sigaddset(&action.sa_mask, exits[i].signo);
    for (size_t i = 0; i < sizeof(exits) / sizeof(exits[0]); ++i)
        if (sigaction(exits[i].signo, &action, NULL) != 0) {
            TRACE(2, "%s", exits[i].failure);
            return;
        }
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_reinit_handler;
    sigemptyset(&action.sa_mask);
    /* Holds back an alarm until sig_reinit_handler() has returned. */
    sigaddset(&action.sa_mask, SIGALRM);
    if (sigaction(SIGUSR1, &action, NULL) != 0)
        TRACE(2, "SIGUSR1 FAILED");
}

#ifdef VIGILD_TEST_BUILD
/* The test build takes the tick period from VIGILD_TICK (seconds),
 * from VIGILD_INTERVAL one run period for every task (seconds; 0 runs
 * every task on every pass) and from VIGILD_CALL_TIMEOUT_MS the time-out
 * of the service and network checks' calls to systemd (milliseconds). */
static void test_build_settings(void)
{
    const char *call_timeout = getenv("VIGILD_CALL_TIMEOUT_MS");
    const int call_timeout_ms = call_timeout ? atoi(call_timeout) : 0;
    /* An unset variable, text that is no number, and values of 0 or less all leave the time-outs
       alone. 250 ms is passed on as 250000. */
    if (call_timeout_ms > 0) {
        service_set_call_timeout((uint64_t)call_timeout_ms * 1000u);
        network_set_call_timeout((uint64_t)call_timeout_ms * 1000u);
    }
    const char *tick = getenv("VIGILD_TICK");
    if (tick && *tick)
        gdata_set_intervalsteps(atoi(tick));
    const char *interval = getenv("VIGILD_INTERVAL");
    /* The text is tested, not the number, so "0" is a valid setting while an empty variable counts
       as unset. */
    if (interval && *interval)
        for (struct task *t = gdata_get_task_head(); t; t = t->next)
            t->interval = atoi(interval);
}
#endif

/* Each long name returns its short letter, so the switch in vigild_main() handles both spellings
   in one case. The zero entry ends the table. */
static const struct option long_options[] = {
    { "help", no_argument, NULL, 'h' },
    { "dump", no_argument, NULL, 'd' },
    { "debug", no_argument, NULL, 'D' },
    { "logfile", required_argument, NULL, 'L' },
    { "logfilesize", required_argument, NULL, 'S' },
    { "logfilecount", required_argument, NULL, 'C' },
    { "loglevel", required_argument, NULL, 'l' },
    { "severitylevel", required_argument, NULL, 's' },
    { "version", no_argument, NULL, 'v' },
    { NULL, 0, NULL, 0 },
};

/* The options come first because the lock file's place depends on the log file. -h, -d and -v
   return before the lock is tried, so they also work beside a running daemon. Signals, timer and
   modules are set up only by the instance that holds the lock. */
int vigild_main(int argc, char *argv[])
{
    TRACE(2, "start");
    if (argc > 0 && argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }
#ifdef VIGILD_TEST_BUILD
    test_build_settings();
#endif

    int exit_status = EXIT_UNDECIDED;
    int dump = 0;
    /* Silences getopt's own messages; the default case below reports bad options through usage(). */
    opterr = 0;
    for (;;) {
        const int option = getopt_long(argc, argv, "dDhvl:L:C:S:s:", long_options, NULL);
        if (option == -1)
            break;
        switch (option) {
        case 'C': {
            const int wanted = clamp_int(option_number(optarg));
            /* The setter returns the value it really stored, so any difference means the request
               was not accepted as given. */
            const int stored = gdata_set_logcount(wanted);
            if (stored != wanted)
                usage(0, progname, "WARNING: option -%c: invalid value \"%s\" - using \"%d\" instead.",
                      option, optarg, stored);
            break;
        }
        case 'S': {
            /* The option is in KB and the setting in bytes: 64 becomes 65536. */
            const int wanted = clamp_int(option_number(optarg) * 1024);
            const int stored = gdata_set_logsize(wanted);
            /* The typed number is tested as well: 3000000 KB is 3072000000 bytes, which
               clamp_int() cuts to INT_MAX, and the first test alone would miss that if the setter
               kept the cut value. */
            if (stored != wanted || option_number(optarg) > INT_MAX / 1024)
                usage(0, progname, "WARNING: option -%c: invalid value \"%s\" - using \"%d\" instead.",
                      option, optarg, stored / 1024);
            break;
        }
        case 'L':
            option_logfile(optarg);
            break;
        case 'l':
            option_loglevel(optarg);
            break;
        case 's':
            option_severity(optarg);
            break;
        case 'd':
            /* Only noted here, so options after -d still show up in the printed configuration. */
            dump = 1;
            break;
        case 'D':
            debug_level = 3;
            break;
        case 'h':
            TRACE(2, "help");
            usage(0, progname, NULL);
            /* Keeps the -1 of an earlier bad option: both "-x -h" and "-h -x" end with -1. */
            if (exit_status == EXIT_UNDECIDED)
                exit_status = 0;
            break;
        case 'v':
            fprintf(stderr, "Version Data: %s\n", vigild_revision());
            return 0;
        default:
            /* optopt is 0 for an unknown long option, which is then shown as '?'. The loop goes
               on, so every bad option is reported before the start is refused. */
            usage(0, progname, "WARNING: invalid option -%c - ignored.", optopt ? optopt : '?');
            exit_status = -1;
            break;
        }
    }
    /* Has to come before the return below, so that -h and bad options get their usage text. */
    usage(2, progname, NULL);
    gdata_set_commandline(argc, argv);
    if (exit_status != EXIT_UNDECIDED)
        return exit_status;
    TRACE(2, "DBG %s", debug_level_name(debug_level));
    if (dump)
        return gdata_config_print();

    const enum lock_result lock = is_single_proc();
    if (lock != LOCK_TAKEN) {
        cleanup();
        /* Only this case needs a message, as is_single_proc() has already traced the reason for
           LOCK_FAILED. */
        if (lock == LOCK_HELD)
            TRACE(0, "vigild is already running --> terminating");
        return -1;
    }
    signal_init();
    if (timer_init() != 0 || process_init() != 0)
        return -1;
    init();
    scheduler();
}
