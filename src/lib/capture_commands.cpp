#include "lib/capture_commands.hpp"

#include <unistd.h>

#include "capture/live_capture.hpp"
#include "capture/screen_cast.hpp"
#include "capture/sources.hpp"
#include "capture/start_options.hpp"
#include "lib/main_window.hpp"

namespace drav_desktop_lib {

namespace {

// Where the desktop decides what may be seen, it grants the screen: its chooser may ask the
// user, who may cancel.
std::optional<ResolvedSource> granted_by_the_desktop(ResolvedSource source) {
  if (!screens_need_a_grant()) return source;
  source.target.grant = request_screen_cast();
  if (!source.target.grant) return std::nullopt;
  return source;
}

std::optional<ResolvedSource> resolve_screen(ScreenSourceId screen) {
  const auto monitors = list_monitors();
  if (screen.index >= monitors.size()) return std::nullopt;
  CaptureTarget target;
  target.screen = monitors[screen.index].rect;
  return granted_by_the_desktop(ResolvedSource{target, static_cast<std::uint32_t>(getpid())});
}

std::optional<ResolvedSource> resolve_window(WindowSourceId window) {
  // The handle's bits: a negative number names no X window.
  const auto handle = static_cast<WindowHandle>(window.handle);
  WindowLookup windows;
  if (!windows.exists(handle)) return std::nullopt;
  CaptureTarget target;
  target.is_window = true;
  target.window = handle;
  return ResolvedSource{target, windows.process_of(handle).value_or(0)};
}

// The argument readers' error, or the options.
std::expected<StartOptions, std::string> options_arg(const platform::Invoke& call) {
  auto value = platform::value_arg(call, "options");
  if (!value) return std::unexpected(value.error());
  auto options = read_start_options(*value);
  if (!options)
    return std::unexpected(platform::argument_error_text(call.command, "options", options.error()));
  return options;
}

// Both guarded commands answer null to every caller: only the main window changes anything.
template <typename Act>
void guarded_id_command(platform::Invoke& call, Act act) {
  const auto id = platform::u64_arg(call, "id");
  if (!id) return call.responder.reject(id.error());
  if (require_main_window(call.webview_label)) act(*id);
  call.responder.resolve(nullptr);
}

}  // namespace

std::optional<ResolvedSource> resolve_source(const std::string& source) {
  const auto id = parse_source_id(source);
  if (!id) return std::nullopt;
  if (const auto* screen = std::get_if<ScreenSourceId>(&*id)) return resolve_screen(*screen);
  return resolve_window(std::get<WindowSourceId>(*id));
}

platform::Task<void> capture_start(platform::Invoke call) {
  const auto source = platform::string_arg(call, "source");
  if (!source) {
    call.responder.reject(source.error());
    co_return;
  }
  const auto options = options_arg(call);
  if (!options) {
    call.responder.reject(options.error());
    co_return;
  }
  auto video = platform::channel_arg(call, "video");
  if (!video) {
    call.responder.reject(video.error());
    co_return;
  }
  auto audio = platform::channel_arg(call, "audio");
  if (!audio) {
    call.responder.reject(audio.error());
    co_return;
  }
  if (auto allowed = require_main_window(call.webview_label); !allowed) {
    call.responder.reject(allowed.error());
    co_return;
  }
  // Listing monitors and asking about windows wait on the display.
  auto resolve = [&source] { return resolve_source(*source); };
  const std::optional<ResolvedSource> resolved = co_await platform::blocking(resolve);
  if (!resolved) {
    call.responder.reject(std::string(source_unavailable_text));
    co_return;
  }
  const StreamSettings settings = clamp_options(*options);
  auto started = start_capture_session(*resolved, settings, std::move(*video), std::move(*audio));
  if (!started) {
    call.responder.reject(started.error());
    co_return;
  }
  call.responder.resolve(*started);
}

void capture_ack(platform::Invoke& call) { guarded_id_command(call, acknowledge_frame); }

void capture_stop(platform::Invoke& call) { guarded_id_command(call, stop_capture_session); }

}  // namespace drav_desktop_lib
