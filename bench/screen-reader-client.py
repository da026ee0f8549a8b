# SPDX-License-Identifier: GPL-3.0-or-later
"""A screen reader's side of the accessibility bus, for bench/bench-screen-reader.

Follows text and caret events as a screen reader does, asking the pane that sent each one for
its length and caret, and reads the tree of every application (each text's length and caret)
once a second until it has found a text. Needs Debian's python3-pyatspi; run by
bench/bench-screen-reader under the bus that scripts/with-a11y-bus starts.
"""

import sys

import pyatspi
from gi.repository import GLib

heard = {"text": 0, "caret": 0}


def on_event(event):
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


pyatspi.Registry.registerEventListener(on_event, "object:text-changed",
                                       "object:text-caret-moved")
GLib.timeout_add(1000, read_tree)
pyatspi.Registry.start()
