#!/usr/bin/env python3
"""Moves the pointer into the client's window as a user would, and prints the
window's id (for xwd -id).

The window is the one viewable top-level window of the X server in $DISPLAY
(scripts/run starts the client alone on its own server). The client holds the
pointer inside its window: each move counts from the centre, where the pointer
goes back once the move is read, and a cursor carried past the right or bottom
edge lets the pointer go there; an entry at a point captures it at that
point. So the pointer is pushed towards the corner until the client lets it
go, then moved to a point inside: an eighth of the width from the left, half
way down, where the debug line drawn beside it fits whole and the tile cursor
shows under it. Only the X libraries are used (ctypes on libX11 and libXtst).
"""
import ctypes
import ctypes.util
import sys
import time

Window = ctypes.c_ulong
IS_VIEWABLE = 2


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def load(name, soname):
    return ctypes.CDLL(ctypes.util.find_library(name) or soname)


x11 = load("X11", "libX11.so.6")
xtst = load("Xtst", "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x11.XQueryPointer.argtypes = ([ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window)] +
                              [ctypes.POINTER(ctypes.c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)])
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]


def find_window(display, root):
    """(id, left, top, width, height) of the last viewable top-level window, or None."""
    parent, kids, count = Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    if not x11.XQueryTree(display, root, ctypes.byref(Window()), ctypes.byref(parent), ctypes.byref(kids),
                          ctypes.byref(count)):
        return None
    found = None
    for i in range(count.value):
        a = XWindowAttributes()
        if x11.XGetWindowAttributes(display, kids[i], ctypes.byref(a)) and a.map_state == IS_VIEWABLE:
            found = (kids[i], a.x, a.y, a.width, a.height)
    if kids:
        x11.XFree(kids)
    return found


def pointer(display, root):
    ints = [ctypes.c_int() for _ in range(4)]
    x11.XQueryPointer(display, root, ctypes.byref(Window()), ctypes.byref(Window()),
                      *[ctypes.byref(i) for i in ints], ctypes.byref(ctypes.c_uint()))
    return ints[0].value, ints[1].value


def move(display, x, y):
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)


def wait_until(condition, seconds):
    until = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the X display")
    root = x11.XDefaultRootWindow(display)
    window = find_window(display, root)
    if not window:
        sys.exit("no client window")
    wid, left, top, width, height = window
    inside = lambda p: left <= p[0] < left + width and top <= p[1] < top + height
    # Each push waits until the client has read it (it re-centred or let go
    # of the pointer; long enough for a busy machine). A few pushes carry the
    # cursor past the edge from wherever the client holds it.
    released = False
    for _ in range(8):
        move(display, left + width + 100, top + height + 100)
        pushed = pointer(display, root)
        if inside(pushed):
            wait_until(lambda: pointer(display, root) != pushed, 10)
        if not inside(pointer(display, root)):
            released = True
            break
    move(display, left + width // 8, top + height // 2)
    x11.XCloseDisplay(display)
    print(hex(wid))
    if not released:
        print("the client kept the pointer: it stays where the client holds it", file=sys.stderr)


main()
