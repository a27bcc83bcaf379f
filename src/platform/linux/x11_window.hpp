// What only the X server knows or takes: the pointer's buttons at this
// moment, and window-manager hints the toolkit does not offer.
#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

namespace platform {

// Whether the primary button is down now. A press that the page reported a
// moment ago may already be over (a quick click): a window-manager move
// started then would follow the pointer until the next click.
bool primary_button_down();

// Asks the window manager, through the Motif hints it reads, to show no
// maximise button on the window (and no title bar or frame unless
// decorated). The toolkit writes these hints as it shows the window, so this
// runs at each show.
void forbid_maximize(QWidget& window, bool decorated);

// colour as a pixel of a true-colour visual with these channel masks and
// depth: each channel scaled into its mask, and the depth's bits that no
// channel uses (alpha) all set, so that a compositor shows it opaque.
unsigned long true_colour_pixel(const QColor& colour, unsigned long red_mask, unsigned long green_mask,
                                unsigned long blue_mask, int depth);

// Has the X server fill the window with colour wherever it is exposed and
// not yet drawn, or, with none, leave such parts as they were (the
// toolkit's own choice). Makes the native window if it is not made yet.
void set_window_background(QWidget& window, std::optional<QColor> colour);

}  // namespace platform
