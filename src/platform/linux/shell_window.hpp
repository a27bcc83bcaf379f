// The top-level widget of a window built by build_window: its web view,
// its close request, focus and state changes.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "platform/linux/app_state.hpp"
#include "platform/linux/window_frame.hpp"

class QWebEngineView;

namespace platform {

class ShellWindow : public QWidget {
 public:
  ShellWindow(AppState& state, std::string label);

  QWebEngineView* view = nullptr;
  bool maximizable = true;
  bool decorated = true;

  // Each runs once, at the next change of the maximized or minimized state.
  std::vector<std::function<void()>> state_waiters;

  // Presses on the page's drag regions, for telling double clicks.
  DragRegionPresses drag_presses;

  // Gives a frameless window its border of resize edges.
  void add_resize_edges();
  std::vector<ResizeEdge*> resize_edges;  // children of the window

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void report(WindowEventKind kind);

  AppState& state_;
  std::string label_;
};

// Gives the window a new page, made as its first one was, on the address
// its page shows now; the old page goes.
void renew_page(AppState& state, WindowRecord& record);

}  // namespace platform
