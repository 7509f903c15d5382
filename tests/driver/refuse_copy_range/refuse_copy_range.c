/* A test-only preload library: copy_file_range copies the first bytes of a
 * file and then refuses with EXDEV, as some network, FUSE and overlay file
 * systems do part way through a copy, so a test can see what a copier does
 * with a copy it has to finish by other means. The library copies those
 * first bytes itself (with pread and pwrite, moving the offsets as the
 * system call does), whichever file systems the two files are on.
 *
 *   TOLVANE_TEST_COPY_RANGE_LIMIT=N  copy_file_range copies nothing at or
 *                                    past input offset N (a call that
 *                                    starts before it stops there) and
 *                                    fails with EXDEV from there on
 *   TOLVANE_TEST_COPY_RANGE_LOG=PATH append "copied OFFSET LENGTH\n" or
 *                                    "refused OFFSET\n" for every call
 *
 * Without the limit every call goes to the system unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static void note(const char *line, int len) {
  const char *log = getenv("TOLVANE_TEST_COPY_RANGE_LOG");
  if (!log || !*log || len <= 0) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)len);
  (void)ignored;
  close(fd);
}

// Copies up to `len` bytes from `in` at `in_at` to `out` at `out_at`, as
// copy_file_range would; the number copied, or -1 with errno.
static ssize_t copy_through_buffer(int in, off_t in_at, int out, off_t out_at, size_t len) {
  char buf[1 << 16];
  size_t done = 0;
  while (done < len) {
    const size_t want = len - done < sizeof buf ? len - done : sizeof buf;
    const ssize_t r = pread(in, buf, want, in_at + (off_t)done);
    if (r < 0) return done > 0 ? (ssize_t)done : -1;
    if (r == 0) break;
    ssize_t written = 0;
    while (written < r) {
      const ssize_t w = pwrite(out, buf + written, (size_t)(r - written), out_at + (off_t)done + written);
      if (w < 0) return done + (size_t)written > 0 ? (ssize_t)(done + (size_t)written) : -1;
      written += w;
    }
    done += (size_t)r;
  }
  return (ssize_t)done;
}

ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t len, unsigned int flags) {
  static ssize_t (*real)(int, off_t *, int, off_t *, size_t, unsigned int);
  if (!real) real = (ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned int))dlsym(RTLD_NEXT, "copy_file_range");
  const char *limit_text = getenv("TOLVANE_TEST_COPY_RANGE_LIMIT");
  if (!limit_text || !*limit_text) return real(fd_in, off_in, fd_out, off_out, len, flags);
  const off_t limit = (off_t)strtoll(limit_text, NULL, 10);
  const off_t in_at = off_in ? *off_in : lseek(fd_in, 0, SEEK_CUR);
  const off_t out_at = off_out ? *off_out : lseek(fd_out, 0, SEEK_CUR);
  char line[128];
  if (in_at < 0 || out_at < 0 || in_at >= limit) {
    note(line, snprintf(line, sizeof line, "refused %lld\n", (long long)in_at));
    errno = EXDEV;
    return -1;
  }
  if ((off_t)len > limit - in_at) len = (size_t)(limit - in_at);
  const ssize_t n = copy_through_buffer(fd_in, in_at, fd_out, out_at, len);
  if (n < 0) return -1;
  // A pointer's offset moves; without one, the file's own offset does.
  if (off_in) *off_in += n; else lseek(fd_in, in_at + n, SEEK_SET);
  if (off_out) *off_out += n; else lseek(fd_out, out_at + n, SEEK_SET);
  note(line, snprintf(line, sizeof line, "copied %lld %zd\n", (long long)in_at, n));
  return n;
}
