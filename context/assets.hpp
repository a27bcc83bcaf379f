// The local pages compiled into the program.
#pragma once

#include "platform/context.hpp"

namespace drav_desktop_lib {

platform::AssetTable asset_table();

}  // namespace drav_desktop_lib
