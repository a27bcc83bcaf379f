// Stands in for the audio thread's body until the loopback capture is linked in: the thread
// ends at once and the session streams video alone.
#include "capture/session.hpp"

namespace drav_desktop_lib {

[[gnu::weak]] void run_audio_capture(std::shared_ptr<CaptureSession>, platform::Channel, std::uint32_t,
                                     bool) {}

}  // namespace drav_desktop_lib
