// Starts a program and reports how long it takes until its window shows a given colour,
// then how much memory the program and every process under it hold once it sits idle.
// The screen is read as the X server has it (what a user would see), so the app and the
// browser it is compared with are timed the same way, whatever they do inside.
//
//   paintwatch RRGGBB MIN_POINTS TIMEOUT_MS SETTLE_MS -- program args...
//
// Prints one line: "painted_ms=N rss_kb=N pss_kb=N processes=N" (painted_ms=-1 when the
// colour never showed). Built by bench/run-startup.sh with cc -lX11.

#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sampling every 4th pixel both ways is fine enough for page-sized areas and keeps each
// look at the screen short, so the watcher takes little CPU from what it watches.
static int countColour(Display* d, Window root, int w, int h, unsigned long rgb) {
  XImage* img = XGetImage(d, root, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
  if (!img) return 0;
  int n = 0;
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      if ((XGetPixel(img, x, y) & 0xffffff) == rgb) ++n;
    }
  }
  XDestroyImage(img);
  return n;
}

static pid_t parentOf(pid_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t got = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[got] = 0;
  char* close = strrchr(buf, ')');
  if (!close) return -1;
  char state;
  int ppid;
  if (sscanf(close + 2, "%c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

static long statusField(pid_t pid, const char* file, const char* key) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long v = 0;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, klen) == 0) {
      v = strtol(line + klen, NULL, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

static int isUnder(pid_t pid, pid_t top) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == top) return 1;
    pid = parentOf(pid);
  }
  return 0;
}

// Every process whose ancestry reaches top, top included.
static int descendants(pid_t top, pid_t* out, int cap) {
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(dir)) && n < cap) {
    pid_t pid = (pid_t)atoi(e->d_name);
    if (pid > 0 && isUnder(pid, top)) out[n++] = pid;
  }
  closedir(dir);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[5], "--") != 0) {
    fprintf(stderr, "usage: paintwatch RRGGBB MIN_POINTS TIMEOUT_MS SETTLE_MS -- program args...\n");
    return 2;
  }
  unsigned long rgb = strtoul(argv[1], NULL, 16);
  int minPoints = atoi(argv[2]);
  double timeoutMs = atof(argv[3]);
  unsigned settleMs = (unsigned)atoi(argv[4]);

  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "paintwatch: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  XWindowAttributes wa;
  XGetWindowAttributes(d, root, &wa);
  if (countColour(d, root, wa.width, wa.height, rgb) >= minPoints) {
    fprintf(stderr, "paintwatch: the colour is on screen before the program starts\n");
    return 1;
  }

  double t0 = nowMs();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  setpgid(child, child);

  double painted = -1;
  while (nowMs() - t0 < timeoutMs) {
    if (countColour(d, root, wa.width, wa.height, rgb) >= minPoints) {
      painted = nowMs() - t0;
      break;
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) break;
    usleep(2000);
  }

  long rss = 0, pss = 0;
  int count = 0;
  if (painted >= 0) {
    usleep(settleMs * 1000);
    pid_t pids[256];
    count = descendants(child, pids, 256);
    for (int i = 0; i < count; ++i) {
      rss += statusField(pids[i], "status", "VmRSS:");
      pss += statusField(pids[i], "smaps_rollup", "Pss:");
    }
  }
  printf("painted_ms=%.1f rss_kb=%ld pss_kb=%ld processes=%d\n", painted, rss, pss, count);
  fflush(stdout);

  // The program and everything it started: its process group first, then any descendant
  // that left the group.
  pid_t pids[256];
  int n = descendants(child, pids, 256);
  kill(-child, SIGTERM);
  for (int i = 0; i < n; ++i) kill(pids[i], SIGTERM);
  for (int i = 0; i < 30; ++i) {
    if (waitpid(child, NULL, WNOHANG) == child) break;
    usleep(100000);
  }
  // Those that outlived the program are no longer found under it: the list from before
  // the first signal is used again.
  kill(-child, SIGKILL);
  for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
  waitpid(child, NULL, 0);
  XCloseDisplay(d);
  return 0;
}
