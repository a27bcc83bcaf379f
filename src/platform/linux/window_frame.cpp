#include "platform/linux/window_frame.hpp"

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWindow>

#include "platform/linux/shell_window.hpp"
#include "platform/linux/x11_window.hpp"

namespace platform {
namespace {

Qt::CursorShape cursor_of(Qt::Edges edges) {
  const bool left_or_right = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool top_or_bottom = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (left_or_right && top_or_bottom)
    return (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge))
               ? Qt::SizeFDiagCursor
               : Qt::SizeBDiagCursor;
  return left_or_right ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

QRect edge_box(Qt::Edges edges, QSize size) {
  const int strip = resize_edge_width, corner = 2 * resize_edge_width;
  const bool across = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool along = edges & (Qt::TopEdge | Qt::BottomEdge);
  const int width = across && along ? corner : across ? strip : size.width() - 2 * corner;
  const int height = across && along ? corner : along ? strip : size.height() - 2 * corner;
  const int x = (edges & Qt::LeftEdge) ? 0 : (edges & Qt::RightEdge) ? size.width() - width : corner;
  const int y = (edges & Qt::TopEdge) ? 0 : (edges & Qt::BottomEdge) ? size.height() - height : corner;
  return {x, y, width, height};
}

}  // namespace

ResizeEdge::ResizeEdge(Qt::Edges edges, QWidget* window) : QWidget(window), edges_(edges) {
  setCursor(cursor_of(edges));
}

void ResizeEdge::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  if (QWindow* handle = window()->windowHandle()) handle->startSystemResize(edges_);
  event->accept();
}

void place_resize_edges(QWidget& window, const std::vector<ResizeEdge*>& edges) {
  const bool by_hand = !(window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
  for (ResizeEdge* edge : edges) {
    edge->setGeometry(edge_box(edge->edges(), window.size()));
    edge->setVisible(by_hand);
    edge->raise();
  }
}

void press_on_drag_region(ShellWindow& window, bool maximizable) {
  static const QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  const QStyleHints* hints = QGuiApplication::styleHints();
  const QPoint where = QCursor::pos();
  const auto action = window.drag_presses.on_press(
      {where.x(), where.y()}, clock.elapsed(), hints->mouseDoubleClickInterval(), hints->startDragDistance());
  if (action == DragRegionPresses::Action::toggle_maximized) {
    if (!maximizable || window.minimumSize() == window.maximumSize()) return;
    window.setWindowState(window.windowState() ^ Qt::WindowMaximized);
    return;
  }
  if (!primary_button_down()) return;
  if (QWindow* handle = window.windowHandle()) handle->startSystemMove();
}

}  // namespace platform
