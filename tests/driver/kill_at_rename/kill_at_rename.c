/* A test-only preload library: kills its process with SIGKILL just before
 * the Nth rename, so a test can stop a run at every commit point in turn,
 * or stops it there, so a test can meet it with a signal or another run.
 *
 *   TOLVANE_TEST_KILL_AT_RENAME=N    kill before the Nth rename (1-based)
 *   TOLVANE_TEST_PAUSE_AT_RENAME=N   stop (SIGSTOP) before the Nth rename (or
 *                                    unlink, when counted);
 *                                    the test sees the stop with waitpid
 *                                    (WUNTRACED) and goes on with SIGCONT
 *   TOLVANE_TEST_RENAME_LOG=PATH     append "old\tnew\n" for every rename
 *                                    (written before the kill, so a test can
 *                                    count a run's renames or see the last)
 *   TOLVANE_TEST_COUNT_UNLINKS=1     count unlink, unlinkat (of files) and
 *                                    remove as well, logged as "path\t\n"
 *                                    (a file that goes nowhere)
 *   TOLVANE_TEST_COUNT_LINKS=1       count link and linkat as well, logged
 *                                    as "old\tnew\n" (a run's lock file is
 *                                    published so)
 *   TOLVANE_TEST_REFUSE_LINKS=1      link and linkat fail with EPERM, as on
 *                                    a file system without hard links
 *
 * rename, renameat and renameat2 are all counted. The counter is per process
 * and is not inherited: a child that execs starts at zero again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_long counter;

static int is_nth(const char *variable, long n) {
  const char *at = getenv(variable);
  return at && *at && strtol(at, NULL, 10) == n;
}

static void before_change(const char *from, const char *to) {
  long n = atomic_fetch_add(&counter, 1) + 1;
  const char *log = getenv("TOLVANE_TEST_RENAME_LOG");
  if (log && *log) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[8192];
      int len = snprintf(line, sizeof line, "%s\t%s\n", from ? from : "", to ? to : "");
      if (len > 0) {
        if ((size_t)len > sizeof line) len = sizeof line;
        ssize_t ignored = write(fd, line, (size_t)len);
        (void)ignored;
      }
      close(fd);
    }
  }
  if (is_nth("TOLVANE_TEST_KILL_AT_RENAME", n)) raise(SIGKILL);
  /* The whole process stops, whichever thread renames. */
  if (is_nth("TOLVANE_TEST_PAUSE_AT_RENAME", n)) kill(getpid(), SIGSTOP);
}

static int switched_on(const char *variable) {
  const char *on = getenv(variable);
  return on && *on && strcmp(on, "0") != 0;
}

static int unlinks_counted(void) { return switched_on("TOLVANE_TEST_COUNT_UNLINKS"); }

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  before_change(from, to);
  return real(from, to);
}

int renameat(int olddirfd, const char *from, int newdirfd, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  before_change(from, to);
  return real(olddirfd, from, newdirfd, to);
}

int renameat2(int olddirfd, const char *from, int newdirfd, const char *to, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  before_change(from, to);
  return real(olddirfd, from, newdirfd, to, flags);
}

int unlink(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
  if (unlinks_counted()) before_change(path, "");
  return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  if (unlinks_counted() && !(flags & AT_REMOVEDIR)) before_change(path, "");
  return real(dirfd, path, flags);
}

int remove(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "remove");
  if (unlinks_counted()) before_change(path, "");
  return real(path);
}

int link(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
  if (switched_on("TOLVANE_TEST_COUNT_LINKS")) before_change(from, to);
  if (switched_on("TOLVANE_TEST_REFUSE_LINKS")) {
    errno = EPERM;
    return -1;
  }
  return real(from, to);
}

int linkat(int olddirfd, const char *from, int newdirfd, const char *to, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  if (switched_on("TOLVANE_TEST_COUNT_LINKS")) before_change(from, to);
  if (switched_on("TOLVANE_TEST_REFUSE_LINKS")) {
    errno = EPERM;
    return -1;
  }
  return real(olddirfd, from, newdirfd, to, flags);
}
