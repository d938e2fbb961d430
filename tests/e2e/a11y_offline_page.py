#!/usr/bin/env python3
"""Reads the app's offline page the way a screen reader does, over AT-SPI: its heading and
its button must be there with their names, and Tab from the window must reach the button
and Shift+Tab leave it again. Prints what it found; exits non-zero on the first miss."""

import subprocess
import sys
import time

import pyatspi

HEADING = "Нет связи с Вестрелом"
BUTTON = "Повторить"
WINDOW = "Вестрел"
WAIT = 90  # seconds; shared machines are slow


def walk(acc, depth=0):
    if acc is None or depth > 80:
        return
    yield acc
    try:
        # AT-SPI caches what it read; a page still loading at the first look would stay
        # empty for every later look.
        acc.clear_cache()
        count = acc.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def text_of(acc):
    name = acc.name or ""
    if name:
        return name
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def find(role, name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        for acc in walk(app):
            try:
                if acc.getRole() == role and text_of(acc).strip() == name:
                    return acc
            except Exception:
                continue
    return None


def wait_for(what, fn):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        found = fn()
        if found:
            return found
        time.sleep(0.5)
    sys.exit("not reachable through AT-SPI: " + what)


def focused(acc):
    return acc.getState().contains(pyatspi.STATE_FOCUSED)


def key(name):
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)
    time.sleep(0.1)


def main():
    heading = wait_for("the heading «%s»" % HEADING,
                       lambda: find(pyatspi.ROLE_HEADING, HEADING))
    print("heading:", heading.name or text_of(heading))
    button = wait_for("the button «%s»" % BUTTON,
                      lambda: find(pyatspi.ROLE_PUSH_BUTTON, BUTTON))
    print("button:", button.name)

    # The keyboard: give the window the focus, then Tab into the page and back out.
    wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + WINDOW + "$"],
                         check=True, capture_output=True, text=True, timeout=WAIT).stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=WAIT)
    key("Tab")
    wait_for("the button by Tab", lambda: focused(button))
    print("Tab reached the button")
    key("shift+Tab")
    wait_for("leaving the button by Shift+Tab", lambda: not focused(button))
    print("Shift+Tab left the button")
    key("Tab")
    wait_for("the button by Tab again", lambda: focused(button))
    print("Tab came back to the button")


if __name__ == "__main__":
    main()
