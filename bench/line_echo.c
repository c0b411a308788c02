/* The plainest program that answers lines on a pipe, for the helper's races: it writes each line
 * it reads back at once, one write per line as the helper answers each request, until its input
 * ends. Started, it is also the plain program the helper's start-up is raced against. */
#include <string.h>
#include <unistd.h>

int main(void) {
  static char buffer[1 << 16];
  size_t held = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer + held, sizeof buffer - held);
    if (got <= 0) return 0;
    held += (size_t)got;
    size_t start = 0;
    for (char* end; (end = memchr(buffer + start, '\n', held - start)) != NULL;) {
      const size_t length = (size_t)(end - (buffer + start)) + 1;
      for (size_t done = 0; done < length;) {
        const ssize_t wrote = write(STDOUT_FILENO, buffer + start + done, length - done);
        if (wrote <= 0) return 1;
        done += (size_t)wrote;
      }
      start += length;
    }
    memmove(buffer, buffer + start, held - start);
    held -= start;
    if (held == sizeof buffer) held = 0; /* a line longer than the buffer is dropped */
  }
}
