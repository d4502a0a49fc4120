/* Waits for the first top-level window to become visible on the X display named by DISPLAY
 * and prints the wall-clock time at which it was seen, so a launcher can time any program
 * from the outside, without its cooperation.
 *
 * Usage: xmapwatch TIMEOUT_SECONDS [MIN_SIZE]
 * Prints "ready" once it is listening (start the program after that), then either
 * "<microseconds since the Unix epoch, CLOCK_REALTIME> 0x<window> <width>x<height>" (exit 0)
 * or "timeout" (exit 1). Windows that bypass the window manager (menus, tooltips) and windows
 * smaller than MIN_SIZE pixels (default 50) in either direction do not count.
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <X11/Xlib.h>

static long long nowMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

/* A window may be gone by the time its attributes are asked for; that is not fatal here. */
static int ignoreErrors(Display* display, XErrorEvent* event) {
    (void)display;
    (void)event;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: xmapwatch TIMEOUT_SECONDS [MIN_SIZE]\n");
        return 2;
    }
    const double timeoutSeconds = atof(argv[1]);
    const int minSize = argc > 2 ? atoi(argv[2]) : 50;
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xmapwatch: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    const long long deadline = nowMicros() + (long long)(timeoutSeconds * 1e6);
    const int fd = ConnectionNumber(display);
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify)
                continue;
            const long long seen = nowMicros();
            const XMapEvent* map = &event.xmap;
            if (map->event != root || map->override_redirect)
                continue;
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, map->window, &attributes))
                continue;
            if (attributes.map_state != IsViewable || attributes.width < minSize ||
                attributes.height < minSize)
                continue;
            printf("%lld 0x%lx %dx%d\n", seen, map->window, attributes.width, attributes.height);
            fflush(stdout);
            XCloseDisplay(display);
            return 0;
        }
        const long long left = deadline - nowMicros();
        if (left <= 0) {
            printf("timeout\n");
            fflush(stdout);
            XCloseDisplay(display);
            return 1;
        }
        struct pollfd wait = {fd, POLLIN, 0};
        poll(&wait, 1, (int)(left / 1000) + 1);
    }
}
