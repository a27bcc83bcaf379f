// The process entry: from the first instruction to the event loop.
#pragma once

namespace drav_desktop_lib {

[[noreturn]] void run();

}  // namespace drav_desktop_lib
