// The top-level widget of a window built by build_window: its web view,
// its close request, focus and state changes.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "platform/linux/app_state.hpp"

class QWebEngineView;

namespace platform {

class ShellWindow : public QWidget {
 public:
  ShellWindow(AppState& state, std::string label);

  QWebEngineView* view = nullptr;

  // Each runs once, at the next change of the maximized or minimized state.
  std::vector<std::function<void()>> state_waiters;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void report(WindowEventKind kind);

  AppState& state_;
  std::string label_;
};

// Gives the window a new page, made as its first one was, on the address
// its page shows now; the old page goes.
void renew_page(AppState& state, WindowRecord& record);

}  // namespace platform
