"""A window that an address can be dragged from, as from a browser's address
bar, for the desktop tests. Needs PyGObject with GTK 3 (Debian's python3-gi).

    /usr/bin/python3 drag_source.py ADDRESS

Prints "ready X Y" (the middle of the address on the screen) once shown, and
"drag-ended" each time a drag from it ends, after "drag-failed" when nothing
took the drop."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URI_LIST, TEXT = 0, 1


def main():
    address = sys.argv[1]
    window = Gtk.Window(title="Drag Source")
    window.set_default_size(200, 100)
    window.move(0, 0)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label=address))
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                         [Gtk.TargetEntry.new("text/uri-list", 0, URI_LIST),
                          Gtk.TargetEntry.new("text/plain", 0, TEXT)],
                         Gdk.DragAction.COPY | Gdk.DragAction.LINK)

    def give(_widget, _context, data, info, _time):
        if info == URI_LIST:
            data.set_uris([address])
        else:
            data.set_text(address, -1)

    def report():
        _, x, y = area.get_window().get_origin()
        size = area.get_allocation()
        print(f"ready {x + size.width // 2} {y + size.height // 2}", flush=True)
        return GLib.SOURCE_REMOVE

    area.connect("drag-data-get", give)
    area.connect("drag-failed", lambda *_: print("drag-failed", flush=True) and False)
    area.connect("drag-end", lambda *_: print("drag-ended", flush=True))
    # Placed once mapped; the next turn of the loop has it on the screen.
    window.connect("map-event", lambda *_: GLib.idle_add(report) and False)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
