// What the portal granted, as the portal session and the stream share it.
#pragma once

#include <QString>
#include <cstdint>
#include <mutex>

#include "capture/screen_cast.hpp"

namespace drav_desktop_lib {

struct ScreenCastGrant {
  ScreenCastGrant() = default;
  ScreenCastGrant(const ScreenCastGrant&) = delete;
  ScreenCastGrant& operator=(const ScreenCastGrant&) = delete;
  ~ScreenCastGrant();

  QString connection_name;  // the grant's own bus connection
  QString session_handle;   // the portal session's object path, once made
  std::uint32_t node = 0;   // the PipeWire node of the granted stream
  int pipewire_fd = -1;     // the PipeWire remote the portal opened for it

  std::mutex mutex;
  bool connected = false;  // under mutex: the connection is open (and the session, if made)
};

}  // namespace drav_desktop_lib
