#include "lib/material.hpp"

#include "lib/main_window.hpp"
#include "platform/backdrop.hpp"
#include "platform/system.hpp"

namespace drav_desktop_lib {

using nlohmann::json;

Backdrop window_backdrop(const platform::Window& window) {
  return Backdrop{
      .clear_mica = [window] { return platform::clear_mica(window); },
      .clear_acrylic = [window] { return platform::clear_acrylic(window); },
      .apply_acrylic = [window](platform::Rgba tint) { return platform::apply_acrylic(window, tint); },
      .apply_mica = [window](bool dark) { return platform::apply_mica(window, dark); },
  };
}

void apply_material(const Backdrop& backdrop, std::string_view material) {
  (void)backdrop.clear_mica();
  (void)backdrop.clear_acrylic();
  if (material == "acrylic")
    (void)backdrop.apply_acrylic(acrylic_tint);
  else if (material == "mica")
    (void)backdrop.apply_mica(/*dark=*/true);
}

void apply_material(const platform::Window& window, std::string_view material) {
  apply_material(window_backdrop(window), material);
}

json change_material(Shell& shell, std::string_view caller_label, std::uint32_t os_build,
                     std::string_view material, const std::optional<Backdrop>& main) {
  const json refused = {{"ok", false}};
  if (!require_main_window(caller_label)) return refused;
  if (os_build < first_material_build) return refused;
  if (material != "acrylic" && material != "mica" && material != "none") return refused;
  shell.settings.with([&](Config& settings) { settings.material = std::string(material); });
  save_settings(shell);
  if (main) apply_material(*main, material);
  return json{{"ok", true}};
}

void set_material(platform::Invoke& call) {
  const auto material = platform::string_arg(call, "material");
  if (!material) return call.responder.reject(material.error());
  std::optional<Backdrop> main;
  if (auto window = platform::get_window(call.app, std::string(main_window_label)))
    main = window_backdrop(*window);
  call.responder.resolve(change_material(call.app.state<Shell>(), call.webview_label,
                                         platform::windows_build_number(), *material, main));
}

}  // namespace drav_desktop_lib
