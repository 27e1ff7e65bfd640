#!/usr/bin/env python3
"""Reads or holds the X11 CLIPBOARD selection through Tk, for tests on
machines without xclip: an independent client of the selection protocol.

    clipboard_tool.py read          prints the clipboard's text; exit 1 when there is none
    clipboard_tool.py write FILE    owns the clipboard with FILE's text until killed
"""
import sys
import tkinter

root = tkinter.Tk()
root.withdraw()
if sys.argv[1:2] == ["read"]:
    try:
        text = root.clipboard_get()
    except tkinter.TclError:
        sys.exit(1)
    sys.stdout.buffer.write(text.encode("utf-8"))
elif sys.argv[1:2] == ["write"] and len(sys.argv) == 3:
    with open(sys.argv[2], encoding="utf-8") as f:
        root.clipboard_clear()
        root.clipboard_append(f.read())
    root.update()
    print("owned", flush=True)
    root.mainloop()
else:
    sys.exit(2)
