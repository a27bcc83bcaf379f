// The process-wide registry of capture sessions and the steps that start, acknowledge and
// stop one.
#include "capture/session.hpp"
#include "capture/session_control.hpp"
#include "platform/thread.hpp"

namespace drav_desktop_lib {

namespace {

struct Registry {
  std::mutex mutex;
  CaptureSessionMap sessions;
};

Registry& registry() {
  // Made on first use and never destroyed: detached capture threads may still
  // remove their entry while the process exits.
  static Registry* const instance = new Registry;
  return *instance;
}

// Ids count from 1 and are never given out twice while the process runs.
std::atomic<std::uint64_t> next_session_id{1};

void register_session(std::uint64_t id, std::shared_ptr<CaptureSession> session) {
  auto locked = lock_capture_sessions();
  locked.sessions.emplace(id, std::move(session));
}

// A session whose threads could not all start: what did start ends on stop_flag.
void abandon_session(std::uint64_t id, CaptureSession& session) {
  session.stop_flag.store(true);
  forget_capture_session(id);
}

}  // namespace

LockedCaptureSessions lock_capture_sessions() {
  Registry& r = registry();
  return LockedCaptureSessions{std::unique_lock<std::mutex>(r.mutex), r.sessions};
}

std::expected<std::uint64_t, std::string> start_capture_session(const ResolvedSource& source,
                                                                const StreamSettings& settings,
                                                                platform::Channel video,
                                                                platform::Channel audio) {
  const std::uint64_t id = next_session_id.fetch_add(1);
  auto session = std::make_shared<CaptureSession>();
  register_session(id, session);

  if (settings.audio) {
    const bool is_window = source.target.is_window;
    auto started = platform::try_start_thread(
        "drav-capture-audio", [session, audio = std::move(audio), process = source.process, is_window] {
          run_audio_capture(session, audio, process, is_window);
        });
    if (!started) {
      abandon_session(id, *session);
      return std::unexpected(started.error());
    }
  }
  auto started = platform::try_start_thread(
      "drav-capture-video", [target = source.target, settings, session, video = std::move(video), id] {
        run_video_capture(target, settings.fps, settings.max_height, settings.quality, session, video, id);
      });
  if (!started) {
    abandon_session(id, *session);
    return std::unexpected(started.error());
  }
  return id;
}

void release_one_frame(std::atomic<std::uint32_t>& in_flight) {
  std::uint32_t seen = in_flight.load();
  while (!in_flight.compare_exchange_weak(seen, seen == 0 ? 0 : seen - 1)) {
  }
}

void acknowledge_frame(std::uint64_t id) {
  auto locked = lock_capture_sessions();
  if (auto found = locked.sessions.find(id); found != locked.sessions.end())
    release_one_frame(found->second->in_flight);
}

void stop_capture_session(std::uint64_t id) {
  auto locked = lock_capture_sessions();
  auto found = locked.sessions.find(id);
  if (found == locked.sessions.end()) return;
  found->second->stop_flag.exchange(true);
  locked.sessions.erase(found);
}

void forget_capture_session(std::uint64_t id) {
  auto locked = lock_capture_sessions();
  locked.sessions.erase(id);
}

}  // namespace drav_desktop_lib
