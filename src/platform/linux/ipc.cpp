// Calls from the page arrive through the window's web channel, tagged with
// the number of the document that made them. A call of any document but the
// window's current one, or from a page the access tables do not admit, is
// refused before any handler runs.
#include "platform/linux/ipc.hpp"

#include <sys/random.h>
#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <atomic>

#include "platform/json_text.hpp"
#include "platform/linux/channel_sockets.hpp"
#include "platform/linux/shell_window.hpp"
#include "platform/linux/web_page.hpp"
#include "url/url.hpp"

extern "C" const unsigned char drav_ipc_js[];
extern "C" const unsigned long drav_ipc_js_size;
extern "C" const unsigned char drav_ipc_world_js[];
extern "C" const unsigned long drav_ipc_world_js_size;
extern "C" const unsigned char drav_drag_regions_js[];
extern "C" const unsigned long drav_drag_regions_js_size;

namespace platform {

struct AnswerSlot {
  AppHandle app;
  std::string label;
  std::shared_ptr<PageLink> link;  // the calling document
  std::uint64_t document;
  std::uint64_t call;
  std::atomic<bool> answered{false};

  AnswerSlot(AppHandle app, std::string label, std::shared_ptr<PageLink> link, std::uint64_t call)
      : app(app),
        label(std::move(label)),
        link(std::move(link)),
        document(this->link->document),
        call(call) {}
  ~AnswerSlot() {
    if (!answered.exchange(true)) post(error_member("the command gave no answer"));
  }

  // Hands the answer to the calling document on the event-loop thread, once.
  void answer(std::string_view member) {
    if (answered.exchange(true)) return;
    post(member);
  }

  static std::string error_member(const std::string& error) {
    return "\"e\":" + compact_json(nlohmann::json(error));
  }

 private:
  // The page's bridge reads {"d": document, "i": call, "v": value} or
  // {…, "e": error text}, so the page sees the value's JSON as written.
  void post(std::string_view member) {
    std::string text = "{\"d\":";
    text.reserve(member.size() + 48);
    text.append(std::to_string(document)).append(",\"i\":").append(std::to_string(call));
    text.append(",").append(member).append("}");
    // An answer given during the call, on the event-loop thread, goes back
    // as the call's result at once.
    if (app.on_main_thread()) return deliver(*app.raw(), label, document, call, text);
    app.run_on_main([app = app, label = label, document = document, call = call, text = std::move(text)] {
      deliver(*app.raw(), label, document, call, text);
    });
  }

  static void deliver(AppState& state, const std::string& label, std::uint64_t document, std::uint64_t call,
                      const std::string& text) {
    WindowRecord* record = find_window_record(state, label);
    if (record && record->page_link && record->page_link->document == document)
      record->bridge->answer(call, text);
  }
};

std::shared_ptr<PageLink> calling_document(const Responder& responder) {
  return responder.slot() ? responder.slot()->link : nullptr;
}

void Responder::resolve(const nlohmann::json& value) const {
  if (value.is_null()) return slot_->answer("\"v\":null");
  slot_->answer("\"v\":" + compact_json(value));
}

void Responder::resolve_json_text(std::string_view json) const {
  slot_->answer("\"v\":" + std::string(json));
}

void Responder::reject(std::string error) const { slot_->answer(AnswerSlot::error_member(error)); }

namespace {

// The platform's own application-information commands. The platform's event
// system does not reach pages (the shell evaluates its events itself), so
// its listen and unlisten commands are not offered.
std::optional<nlohmann::json> app_information(AppState& state, std::string_view command) {
  const auto& context = state.context;
  if (command == "plugin:app|name") return context.package_info.name;
  if (command == "plugin:app|version") return context.package_info.version.text();
  if (command == "plugin:app|identifier") return context.config.identifier;
  if (command == "plugin:app|bundle_type") return nullptr;
  if (command == "plugin:app|platform_version") return qWebEngineChromiumVersion();
  if (command == "plugin:app|supports_multiple_windows") return true;
  return std::nullopt;
}

// Arguments are small JSON objects; anything far bigger or deeper is no call
// of the page's bridge, and is refused before a parser spends time on it.
constexpr qsizetype largest_arguments = 1 << 20;
constexpr int deepest_arguments = 64;

bool nested_deeper_than(const QString& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    if (in_string) {
      if (unit == u'\\')
        ++i;
      else if (unit == u'"')
        in_string = false;
    } else if (unit == u'"') {
      in_string = true;
    } else if (unit == u'{' || unit == u'[') {
      if (++depth > limit) return true;
    } else if (unit == u'}' || unit == u']') {
      --depth;
    }
  }
  return false;
}

std::expected<nlohmann::json, std::string> read_arguments(const QString& text) {
  if (text == QLatin1String("{}")) return nlohmann::json::object();  // most calls: nothing to parse
  if (text.size() > largest_arguments)
    return std::unexpected(std::string("the call's arguments are too large"));
  if (nested_deeper_than(text, deepest_arguments))
    return std::unexpected(std::string("the call's arguments are nested too deeply"));
  std::string utf8 = text.toStdString();
  // Only an escape can write a lone surrogate: text without one reads as it is.
  if (utf8.find("\\u") != std::string::npos) utf8 = replace_lone_surrogates(utf8);
  auto args = nlohmann::json::parse(utf8, nullptr, false);
  if (args.is_discarded()) return std::unexpected(std::string("malformed command message"));
  if (!args.is_object()) args = nlohmann::json::object();
  return args;
}

void handle_invoke(AppState& state, WindowRecord& record, std::string command, const QString& args_text,
                   Responder responder) {
  if (auto admitted = state.authority->admit(command, record.label, record.bridge->page_address());
      !admitted) {
    responder.reject(admitted.error());
    return;
  }
  if (auto answer = app_information(state, command)) {
    responder.resolve(*answer);
    return;
  }
  auto args = read_arguments(args_text);
  if (!args) {
    responder.reject(args.error());
    return;
  }
  Invoke call{AppHandle(&state), std::move(command), std::move(*args), record.label, responder};
  if (!state.command_handler || !state.command_handler(call))
    responder.reject(unknown_command_text(call.command));
}

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("no random bytes for a page token");
    }
    filled += std::size_t(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

// The origin a document of this address names in its requests: a URL's
// origin, and for the shell's own pages their scheme and host; "null" for
// any other.
std::string document_origin(const PageAddress& address) {
  if (!address.parsed) return "null";
  const url::Url& page = *address.parsed;
  if (page.scheme == local_asset_scheme && page.host && !page.host->empty())
    return page.scheme + "://" + *page.host;
  return page.origin();
}

std::string embedded(const unsigned char* data, unsigned long size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Qt's web channel client, shipped inside the QtWebChannel library.
QString web_channel_client() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) fatal("Qt's web channel script is missing");
  return QString::fromUtf8(file.readAll());
}

}  // namespace

CommandBridge::CommandBridge(AppState& state, std::string label, QObject* parent)
    : QObject(parent), state_(state), label_(std::move(label)) {}

QString CommandBridge::hello() {
  static std::atomic<std::uint64_t> documents{0};
  WindowRecord* record = find_window_record(state_, label_);
  if (!record) return QStringLiteral("null");
  activation_.reset();
  announcement_.reset();
  auto link = std::make_shared<PageLink>();
  link->document = ++documents;
  link->token = random_token();
  if (!state_.channel_sockets) state_.channel_sockets = new ChannelSockets(state_.application);
  // The new document's token first: the server listens on while the old
  // document's connection closes.
  const int port = state_.channel_sockets->expect(link, [bridge = QPointer(this)] {
    return bridge ? document_origin(bridge->page_address()) : std::string();
  });
  if (record->page_link) {
    record->page_link->end();
    state_.channel_sockets->forget(*record->page_link);
  }
  record->page_link = link;
  return QString::fromStdString(
      nlohmann::json{{"d", link->document}, {"p", port}, {"t", port ? link->token : std::string()}}.dump());
}

namespace {

// The window's record when document is its current one; a document that is
// gone has nobody left to answer.
WindowRecord* current_document(AppState& state, const std::string& label, double document) {
  WindowRecord* record = find_window_record(state, label);
  if (!record || !record->page_link || double(record->page_link->document) != document) return nullptr;
  return record;
}

}  // namespace

QString CommandBridge::invoke(double document, double call, const QString& command, const QString& args) {
  WindowRecord* record = current_document(state_, label_, document);
  if (!record || !(call >= 1 && call <= 9007199254740991.0)) return {};
  const auto number = std::uint64_t(call);
  running_call_ = number;
  running_answer_.clear();
  {
    Responder responder(std::make_shared<AnswerSlot>(AppHandle(&state_), label_, record->page_link, number));
    handle_invoke(state_, *record, command.toStdString(), args, responder);
  }  // a responder the handler dropped unanswered answers here
  running_call_ = 0;
  return std::exchange(running_answer_, QString());
}

void CommandBridge::page_moved(const QUrl& address) {
  address_ = platform::page_address(address_text(address));
}

void CommandBridge::answer(std::uint64_t call, const std::string& text) {
  if (call != 0 && call == running_call_) {
    running_answer_ = QString::fromStdString(text);
    running_call_ = 0;
    return;
  }
  Q_EMIT deliver(QString::fromStdString(text));
}

void CommandBridge::callback(double document, double id, bool alive) {
  WindowRecord* record = current_document(state_, label_, document);
  if (!record || !(id >= 0 && id <= 4294967295.0)) return;
  record->page_link->set_callback(std::uint32_t(id), alive);
}

void CommandBridge::drag(double document) {
  WindowRecord* record = current_document(state_, label_, document);
  if (!record || record->options.decorations) return;
  press_on_drag_region(*record->window, record->options.maximizable);
}

void CommandBridge::painted(double document) {
  if (current_document(state_, label_, document)) Q_EMIT first_paint();
}

namespace {

// How long a press or a key lets a navigation hand an address out, and an
// announcement stands for the navigation that follows it.
constexpr auto activation_lifetime = std::chrono::seconds(5);
constexpr auto announcement_lifetime = std::chrono::seconds(1);

}  // namespace

void CommandBridge::activated(double document) {
  if (current_document(state_, label_, document)) activation_ = Clock::now();
}

void CommandBridge::navigating(double document, const QString& address) {
  if (!current_document(state_, label_, document)) return;
  auto parsed = url::parse(address.toStdString());
  if (parsed) announcement_.emplace(parsed->href(), Clock::now());
}

bool CommandBridge::take_user_activation() {
  const auto at = std::exchange(activation_, std::nullopt);
  return at && Clock::now() - *at <= activation_lifetime;
}

bool CommandBridge::take_announcement(const std::string& address) {
  const auto announced = std::exchange(announcement_, std::nullopt);
  return announced && announced->first == address &&
         Clock::now() - announced->second <= announcement_lifetime;
}

void install_command_bridge(AppState& state, WindowRecord& record) {
  record.bridge = new CommandBridge(state, record.label, record.page);
  record.bridge->page_moved(record.page->url());
  QObject::connect(record.page, &QWebEnginePage::urlChanged, record.bridge,
                   [bridge = record.bridge](const QUrl& address) { bridge->page_moved(address); });
  auto* channel = new QWebChannel(record.page);
  channel->registerObject(QStringLiteral("drav"), record.bridge);
  record.page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
  const QString world_source =
      web_channel_client() +
      QString::fromStdString(embedded(drav_drag_regions_js, drav_drag_regions_js_size) +
                             embedded(drav_ipc_world_js, drav_ipc_world_js_size));
  record.page->scripts().insert(top_frame_script(world_source, QWebEngineScript::ApplicationWorld));
  record.page->scripts().insert(top_frame_script(
      QString::fromStdString(embedded(drav_ipc_js, drav_ipc_js_size)), QWebEngineScript::MainWorld));
}

}  // namespace platform
