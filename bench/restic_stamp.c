/* Stands in for restic under the agent in agent_bench.sh and notes when restic starts and ends.
 *
 * It runs the real restic (or, for the long-jobs part, a prepared output) as its child with the
 * agent's arguments and environment, standard streams inherited, and leaves no copy of them open
 * itself, so the agent sees their end when restic's side closes them. restic's end is taken from
 * a pidfd: the moment the kernel reports the exit, without the wait for this wrapper's own reap.
 * Signals the agent sends (its interrupt) are passed on to restic, and this process ends as
 * restic did: the same exit code, or the same signal.
 *
 * Built by the bench with the work folder and the real restic compiled in:
 *   cc -O2 -DSTAMP_DIR='"/work/folder"' -DRESTIC_REAL='"/usr/bin/restic"' restic_stamp.c
 * In STAMP_DIR it appends a line (epoch seconds with microseconds) to restic-starts when the
 * agent has started it and to restic-ends when restic has exited (not for `restic version`), and
 * reads, when present:
 *   restic-extra        further options put before the agent's arguments, split at blanks;
 *   restic-fake-output  the name of a file that a backup prints in place of running restic.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if !defined(STAMP_DIR) || !defined(RESTIC_REAL)
#error "build with -DSTAMP_DIR and -DRESTIC_REAL"
#endif

extern char** environ;

static const int forwarded[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM, SIGUSR1,
                                SIGUSR2, SIGALRM, SIGWINCH, SIGCONT};
enum { kForwarded = sizeof forwarded / sizeof forwarded[0] };
static volatile sig_atomic_t child_pid = 0;

static void forward(int sig) {
  int saved = errno;
  if (child_pid > 0) kill((pid_t)child_pid, sig);
  errno = saved;
}

/* Problems after the streams were handed over go to a file beside the stamps. */
static void complain(const char* what) {
  char line[512];
  int n = snprintf(line, sizeof line, "restic-stamped: %s: %s\n", what, strerror(errno));
  int fd = open(STAMP_DIR "/restic-stamped.err", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) {
    ssize_t w = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    (void)w;
  }
  close(fd);
}

static void stamp(const char* file, const struct timespec* at) {
  char line[64];
  int n = snprintf(line, sizeof line, "%lld.%06ld\n", (long long)at->tv_sec, at->tv_nsec / 1000);
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    complain(file);
    return;
  }
  if (write(fd, line, (size_t)n) != n) complain(file);
  close(fd);
}

/* The whole of a small file, without a trailing newline; NULL when it is absent. */
static char* slurp(const char* file) {
  FILE* f = fopen(file, "re");
  if (!f) return NULL;
  static char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
  return buf;
}

/* The command to run: the prepared output for a backup when there is one, otherwise the real
 * restic with the extra options and then the agent's arguments. */
static char** command(int argc, char** argv) {
  char** cmd = calloc((size_t)argc + 64, sizeof *cmd);
  if (!cmd) return NULL;
  int is_backup = 0;
  for (int i = 1; i < argc; i++) is_backup |= strcmp(argv[i], "backup") == 0;
  char* fake = is_backup ? slurp(STAMP_DIR "/restic-fake-output") : NULL;
  if (fake) {
    cmd[0] = "cat";
    cmd[1] = strdup(fake);
    return cmd;
  }
  int n = 0;
  cmd[n++] = RESTIC_REAL;
  char* extra = slurp(STAMP_DIR "/restic-extra");
  if (extra) {
    extra = strdup(extra);
    for (char* tok = strtok(extra, " \t\n"); tok && n < 60; tok = strtok(NULL, " \t\n")) {
      cmd[n++] = tok;
    }
  }
  for (int i = 1; i < argc; i++) cmd[n++] = argv[i];
  return cmd;
}

static int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return (int)syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

/* Ends this process the way restic ended. */
static void end_like(int status) {
  if (WIFEXITED(status)) exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none); /* restic's core, if any, is restic's; none of this one */
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    raise(sig);
    _exit(128 + sig);
  }
  exit(1);
}

int main(int argc, char** argv) {
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  const int noted = !(argc > 1 && strcmp(argv[1], "version") == 0);

  char** cmd = command(argc, argv);
  if (!cmd) {
    perror("restic-stamped");
    return 1;
  }

  /* Signals wait until the child's pid is known, then go to it. */
  sigset_t all, old;
  sigemptyset(&all);
  for (int i = 0; i < kForwarded; i++) sigaddset(&all, forwarded[i]);
  sigprocmask(SIG_BLOCK, &all, &old);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kForwarded; i++) sigaction(forwarded[i], &sa, NULL);

  pid_t pid = fork();
  if (pid < 0) {
    perror("restic-stamped: fork");
    return 1;
  }
  if (pid == 0) {
    sa.sa_handler = SIG_DFL;
    for (int i = 0; i < kForwarded; i++) sigaction(forwarded[i], &sa, NULL);
    sigprocmask(SIG_SETMASK, &old, NULL);
    execvpe(cmd[0], cmd, environ);
    fprintf(stderr, "restic-stamped: run %s: %s\n", cmd[0], strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) complain("pidfd_open (restic's end is taken at its reap instead)");
  if (noted) stamp(STAMP_DIR "/restic-starts", &started);

  /* restic's streams are restic's alone from here: the agent sees their end when restic's side
   * closes, not when this wrapper goes. */
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
    close(null);
  }
  sigprocmask(SIG_SETMASK, &old, NULL);

  struct timespec ended;
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) {
        complain("poll on the pidfd");
        break;
      }
    }
    clock_gettime(CLOCK_REALTIME, &ended);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      complain("waitpid");
      return 1;
    }
  }
  if (pidfd < 0) clock_gettime(CLOCK_REALTIME, &ended);
  if (noted) stamp(STAMP_DIR "/restic-ends", &ended);
  end_like(status);
}
