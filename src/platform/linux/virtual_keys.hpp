// X keysyms as Windows virtual-key codes, for the keys a global key can be.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The virtual-key code of a key whose first keysym (group 1, level 1) is
// keysym; none for keys outside the table.
std::optional<std::uint32_t> virtual_key_for_keysym(std::uint32_t keysym);

}  // namespace platform
