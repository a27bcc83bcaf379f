// A window's web page: its navigation, new-window and permission hooks, and
// the reload after its renderer process ended.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineScript>

#include "platform/linux/app_state.hpp"

namespace platform {

// An address as the URL parser writes it.
std::string address_text(const QUrl& address);

// A script run at document creation in the top frame only, in world.
QWebEngineScript top_frame_script(QString source, quint32 world);

class WebPage : public QWebEnginePage {
 public:
  WebPage(AppState& state, std::string label, QWebEngineProfile* profile, QObject* parent);

  // The top-level page's address as the URL parser writes it.
  std::string address() const;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // Pages' console lines are theirs, not the program's standard error.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {
  }

 private:
  WindowRecord* record() const { return find_window_record(state_, label_); }
  PermissionState ask(const std::optional<std::string>& page, const std::optional<std::string>& requester,
                      PermissionKind kind) const;
  void apply_page_policies(const std::string& target);
  void on_new_window(QWebEngineNewWindowRequest& request);
  void on_permission(const QUrl& origin, Feature feature);
  void on_renderer_ended();
  void on_loading_changed(const QWebEngineLoadingInfo& loading);
  void on_committed(const QUrl& address);

  AppState& state_;
  std::string label_;
  QUrl last_page_;  // the last top-level address that was no about: page
};

}  // namespace platform
