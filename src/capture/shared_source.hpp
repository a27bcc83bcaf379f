// Sessions of one screen or window at one frame rate, size and quality share one capture: its
// frames are grabbed and encoded once and put on every session's channel. Sessions that differ
// in any of these get a capture of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "capture/target.hpp"
#include "capture/video.hpp"

namespace drav_desktop_lib {

struct SharedSource;

// One session's place among a capture's viewers; leaving it ends the capture once no other
// session is left on it.
class SourceWatch {
 public:
  SourceWatch(std::shared_ptr<SharedSource> source, const FrameHandlerShared* viewer)
      : source_(std::move(source)), viewer_(viewer) {}
  ~SourceWatch();
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

 private:
  std::shared_ptr<SharedSource> source_;
  const FrameHandlerShared* viewer_;
};

// Puts `viewer` on the running capture of `target` at its settings, or starts one: the live
// capture, or grabs at the frame rate where that cannot start. An error when neither can start.
// Not for a target the desktop granted.
std::expected<std::unique_ptr<SourceWatch>, std::string> watch_source(
    const CaptureTarget& target, std::shared_ptr<FrameHandlerShared> viewer);

// Captures running for sessions now.
std::size_t running_sources();

}  // namespace drav_desktop_lib
