// The pane views on X11: filled in by the next change.
