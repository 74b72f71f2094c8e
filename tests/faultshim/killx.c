/* A preloaded library that kills the X server at one exact moment of the
 * window library's start. DNK_KILL_X_PID names the server, DNK_KILL_X_AT the
 * moment: "after-connect" (just after the first XOpenDisplay returned a
 * connection, inside the library's start) or "after-window-N" (just after
 * the N-th XCreateWindow: the first is the library's own helper window,
 * made inside its start, the second the client's window). A "crash-" in
 * front adds a fault at a null address right after the kill, as the GL
 * driver's unchecked replies were seen to crash. Before the call returns
 * here the server is gone (a zombie or reaped) and the connection's socket
 * is hung up, so the next step meets a dead display every time.
 * What it keeps true: the kill happens at most once, after the connection
 * exists (a display number freed earlier could be taken by another server),
 * and nothing else of the process changes. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int g_done = 0;
static int g_windows = 0;
/* Not a constant, so that the compiler keeps the store. */
static volatile void* g_null = NULL;

/* Dead: no /proc entry, or a zombie its parent has not reaped yet. */
static int serverGone(pid_t pid) {
    char path[64], stat[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 1;
    size_t n = fread(stat, 1, sizeof(stat) - 1, f);
    fclose(f);
    stat[n] = 0;
    const char* close = strrchr(stat, ')');
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

static void killServer(int connection) {
    const char* pidText = getenv("DNK_KILL_X_PID");
    g_done = 1;
    if (!pidText) return;
    const pid_t pid = (pid_t)atoi(pidText);
    kill(pid, SIGKILL);
    for (int i = 0; i < 10000 && !serverGone(pid); ++i) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
    struct pollfd p = {connection, POLLRDHUP, 0};
    poll(&p, 1, 10000);
}

/* Kills the server when `moment` is the one asked for, with or without the
 * crash after it. */
static void atMoment(const char* moment, Display* display) {
    const char* at = getenv("DNK_KILL_X_AT");
    if (g_done || !at || !display) return;
    const int crash = strncmp(at, "crash-", 6) == 0;
    if (strcmp(crash ? at + 6 : at, moment) != 0) return;
    killServer(ConnectionNumber(display));
    if (crash) *(volatile int*)g_null = 1;
}

Display* XOpenDisplay(const char* name) {
    Display* (*real)(const char*) = (Display * (*)(const char*)) dlsym(RTLD_NEXT, "XOpenDisplay");
    Display* display = real(name);
    atMoment("after-connect", display);
    return display;
}

Window XCreateWindow(Display* display, Window parent, int x, int y, unsigned int width, unsigned int height,
                     unsigned int border, int depth, unsigned int windowClass, Visual* visual, unsigned long mask,
                     XSetWindowAttributes* attributes) {
    Window (*real)(Display*, Window, int, int, unsigned int, unsigned int, unsigned int, int, unsigned int, Visual*,
                   unsigned long, XSetWindowAttributes*) =
        (Window(*)(Display*, Window, int, int, unsigned int, unsigned int, unsigned int, int, unsigned int, Visual*,
                   unsigned long, XSetWindowAttributes*))dlsym(RTLD_NEXT, "XCreateWindow");
    const Window window = real(display, parent, x, y, width, height, border, depth, windowClass, visual, mask,
                               attributes);
    char moment[32];
    snprintf(moment, sizeof(moment), "after-window-%d", ++g_windows);
    atMoment(moment, display);
    return window;
}
