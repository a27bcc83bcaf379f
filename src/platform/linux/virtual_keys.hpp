// X keysyms as Windows virtual-key codes, for the keys a global key can be.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The virtual-key code of a key whose first keysym (group 1, level 1) is
// keysym; none for keys outside the table.
std::optional<std::uint32_t> virtual_key_for_keysym(std::uint32_t keysym);

// The digit's virtual-key code of a key of the number row, named as XKB
// names keys by their place ("AE01" to "AE10"): the Windows digit keys are
// these places whatever the layout puts on them (a French layout's first
// keysym there is "ampersand"); none for every other name.
std::optional<std::uint32_t> virtual_key_for_key_name(std::string_view name);

}  // namespace platform
