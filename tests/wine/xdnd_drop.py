#!/usr/bin/python3
"""XDND drag source: drops files onto an X window, as a file manager would, for the Wine tests."""
# Usage: xdnd_drop.py WINDOW_ID X Y PATH...   (X, Y in root coordinates; DISPLAY from the environment)
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event

XDND_VERSION = 5


def find_aware(d, window):
    """The window itself or the nearest ancestor that announces XdndAware."""
    aware = d.intern_atom("XdndAware")
    w = window
    while w is not None:
        prop = w.get_full_property(aware, Xatom.ATOM)
        if prop is not None:
            return w
        tree = w.query_tree()
        if tree.parent == 0 or tree.parent == d.screen().root or tree.parent is None:
            break
        w = tree.parent
    return window


def drop(window_id, x, y, paths, display_name=None, timeout=10.0):
    d = display.Display(display_name)
    root = d.screen().root
    atom = d.intern_atom
    uri_list = atom("text/uri-list")
    selection = atom("XdndSelection")
    source = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(selection, X.CurrentTime)
    target = find_aware(d, d.create_resource_object("window", window_id))
    payload = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()

    def send(name, data):
        ev = event.ClientMessage(window=target, client_type=atom(name), data=(32, data))
        target.send_event(ev, event_mask=0)
        d.flush()

    send("XdndEnter", [source.id, XDND_VERSION << 24, uri_list, 0, 0])
    send("XdndPosition", [source.id, 0, (x << 16) | y, X.CurrentTime, atom("XdndActionCopy")])

    deadline = time.time() + timeout
    accepted = dropped = finished = False
    while time.time() < deadline and not finished:
        while d.pending_events():
            ev = d.next_event()
            if ev.type == X.ClientMessage and ev.client_type == atom("XdndStatus"):
                accepted = bool(ev.data[1][1] & 1)
                if not dropped:
                    if not accepted:
                        send("XdndLeave", [source.id, 0, 0, 0, 0])
                        return "refused"
                    send("XdndDrop", [source.id, 0, X.CurrentTime, 0, 0])
                    dropped = True
            elif ev.type == X.SelectionRequest:
                req = ev
                prop = req.property if req.property != X.NONE else req.target
                req.requestor.change_property(prop, req.target, 8, payload)
                notify = event.SelectionNotify(time=req.time, requestor=req.requestor,
                                               selection=req.selection, target=req.target,
                                               property=prop)
                req.requestor.send_event(notify)
                d.flush()
            elif ev.type == X.ClientMessage and ev.client_type == atom("XdndFinished"):
                finished = True
        time.sleep(0.01)
    source.destroy()
    d.flush()
    return "finished" if finished else ("dropped" if dropped else "no status")


if __name__ == "__main__":
    result = drop(int(sys.argv[1], 0), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
    print(result)
    sys.exit(0 if result == "finished" else 1)
