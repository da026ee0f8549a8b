# SPDX-License-Identifier: GPL-3.0-or-later
"""A screen reader's side of the accessibility bus, for bench/bench-screen-reader.

Follows text and caret events as a screen reader does, asking the pane that sent each one for
its length and caret, and reads the tree of every application (each text's length and caret)
once a second until it has found a text. Needs Debian's python3-pyatspi; run by
bench/bench-screen-reader under the bus that scripts/with-a11y-bus starts.

With --no-text-events it listens only for an event Qt never sends (bounds changes): the
program then sends none of its text or caret events, but Qt still hands each key to the
accessibility registry before the program sees it, as it does for any listener at all. With
--no-questions it hears the text and caret events and asks nothing: what the program pays for
sending its events alone.

Says on its standard error how many events it heard when it is ended (SIGTERM).
"""

import signal
import sys

import pyatspi
from gi.repository import GLib

heard = {"text": 0, "caret": 0}
asking = sys.argv[1:] != ["--no-questions"]


def on_event(event):
    if asking is False:
        heard["text" if event.type.startswith("object:text-changed") else "caret"] += 1
        return
    try:
        text = event.source.queryText()
        if event.type.startswith("object:text-changed"):
            heard["text"] += 1
            text.characterCount
        else:
            heard["caret"] += 1
            text.caretOffset
    except Exception:  # the source may be gone already
        pass


def read(accessible):
    found = 0
    try:
        if accessible.getRoleName() == "text":
            text = accessible.queryText()
            text.characterCount
            text.caretOffset
            found += 1
        for child in accessible:
            found += read(child)
    except Exception:
        pass
    return found


def read_tree():
    found = sum(read(app) for app in pyatspi.Registry.getDesktop(0) if app is not None)
    if found:
        print(f"client: read {found} texts", file=sys.stderr, flush=True)
    return found == 0


if sys.argv[1:] == ["--no-text-events"]:
    pyatspi.Registry.registerEventListener(on_event, "object:bounds-changed")
else:
    pyatspi.Registry.registerEventListener(on_event, "object:text-changed",
                                           "object:text-caret-moved")
GLib.timeout_add(1000, read_tree)


def ended():
    print(f"client: heard {heard['text']} text and {heard['caret']} caret events", file=sys.stderr,
          flush=True)
    pyatspi.Registry.stop()
    return False


# In GLib's loop, which is where the client waits.
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, ended)
# As Orca starts it: by default pyatspi adds an idle callback that sleeps 10 ms at a time, so
# that each event would wait up to that long before the client asks anything.
pyatspi.Registry.start(gil=False)
