// Capture tool (screenshots, stitched scrolling screenshots, narrated screen
// recordings). It publishes `renderCapture` on the window; the shell draws the
// capture view through it once it is there.
