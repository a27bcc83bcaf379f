// The command bridge between a window's top frame and the command handler.
//
// The page's main world gets window.__dravIpc from the platform's first
// script. It talks, over a MessagePort handed to it before any page script
// runs, to the platform's script in the application world, which the page
// cannot see or call; that one alone holds the web channel to the native
// side. Sub-frames get neither script, and a frame of another origin cannot
// hand the top document a port, so only the top frame's own document reaches
// a command.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

#include "platform/linux/app_state.hpp"

namespace platform {

class WebPage;

// The native end of one window's web channel. Event-loop thread only.
class CommandBridge : public QObject {
  Q_OBJECT
 public:
  CommandBridge(AppState& state, std::string label, QObject* parent);

  // A new document's bridge speaks first; the answer is its document
  // number, its channel socket's port and token, as JSON text.
  Q_INVOKABLE QString hello();
  // A call of the document numbered: its command is checked against the
  // access tables before its arguments (JSON text) are read. An answer given
  // before the call returns comes back as its result (one message less on
  // the channel); a later one is delivered.
  Q_INVOKABLE QString invoke(double document, double call, const QString& command, const QString& args);
  // The document registered a channel callback, or removed one.
  Q_INVOKABLE void callback(double document, double id, bool alive);
  // The primary button went down on a drag region of the document: the
  // window moves (or, on a double click, toggles maximised). No command:
  // only the platform's own script calls it.
  Q_INVOKABLE void drag(double document);
  // The document has painted for the first time. Only the platform's own
  // script calls it.
  Q_INVOKABLE void painted(double document);
  // The user pressed a button or a key in the document (the platform's own
  // script tells, from trusted events only).
  Q_INVOKABLE void activated(double document);
  // The document starts a navigation of its own to address: the engine
  // tells the document of it only when the document (or one of its origin)
  // started it.
  Q_INVOKABLE void navigating(double document, const QString& address);

 Q_SIGNALS:
  // Answers and channel messages, as JSON text.
  void deliver(const QString& message);
  // A document of the window's page has painted for the first time.
  void first_paint();

 public:
  // Hands an answer to the page: as the running call's result when it is
  // that call's, else through deliver.
  void answer(std::uint64_t call, const std::string& text);

  // The address of the bridge's page, for the admission check of every
  // call: parsed once each time the page's address changes, not per call.
  const PageAddress& page_address() const { return address_; }
  void page_moved(const QUrl& address);

  // True once for a user activation of the current document that is still
  // fresh (as the engine's own transient activation lasts).
  bool take_user_activation();
  // Whether the current document announced, just before, a navigation to
  // address (as the URL parser writes it); the announcement is used up.
  bool take_announcement(const std::string& address);

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> activation_;
  std::optional<std::pair<std::string, Clock::time_point>> announcement_;
  std::uint64_t running_call_ = 0;
  QString running_answer_;
  PageAddress address_;

  AppState& state_;
  std::string label_;
};

// The document that made the call; channels of the call reach it alone.
std::shared_ptr<PageLink> calling_document(const Responder& responder);

// Gives the window its bridge's two scripts (before any other) and its channel.
void install_command_bridge(AppState& state, WindowRecord& record);

}  // namespace platform
