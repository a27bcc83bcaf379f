// Moving and resizing frameless windows: the page's drag regions and a
// border of resize edges, both carried out by the window manager.
#pragma once

#include <QWidget>
#include <vector>

#include "platform/linux/drag_presses.hpp"

namespace platform {

class ShellWindow;

// A strip along one edge or a corner of a frameless window. Presses on it
// start a resize by the window manager, which keeps to the window's size
// hints (its minimum size among them). The strips lie over the web view,
// paint nothing and show the resize cursor of their edge; they are widgets
// of their own, so the page's cursors and events never meet them.
class ResizeEdge : public QWidget {
 public:
  ResizeEdge(Qt::Edges edges, QWidget* window);
  Qt::Edges edges() const { return edges_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  Qt::Edges edges_;
};

// How wide the edges are, in logical pixels; corners are square twice that.
inline constexpr int resize_edge_width = 5;

// Puts the edges along the window's border, or hides them while it cannot be
// resized by hand (maximised, full screen).
void place_resize_edges(QWidget& window, const std::vector<ResizeEdge*>& edges);

// Carries a press on a drag region out on the window: a window-manager move
// while the primary button is held, or on a double click the maximised state
// toggled when the window may be maximised.
void press_on_drag_region(ShellWindow& window, bool maximizable);

}  // namespace platform
