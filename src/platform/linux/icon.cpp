#include "platform/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace platform {

// GTK's dialog icon size, what window managers show in task switchers.
LogicalSize system_icon_size() { return {48, 48}; }

std::optional<IconBitmaps> decode_icon_image(std::span<const std::uint8_t> encoded, int width, int height) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkPixbuf* scaled = decoded ? gdk_pixbuf_scale_simple(decoded, width, height, GDK_INTERP_HYPER) : nullptr;
  g_object_unref(loader);
  if (!scaled) return std::nullopt;

  IconBitmaps icon{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}, std::nullopt};
  icon.colour_bgra.resize(std::size_t(width) * height * 4);
  const bool alpha = gdk_pixbuf_get_has_alpha(scaled);
  const int channels = gdk_pixbuf_get_n_channels(scaled);
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* in = pixels + y * stride + x * channels;
      std::uint8_t* out = icon.colour_bgra.data() + (std::size_t(y) * width + x) * 4;
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = alpha ? in[3] : 0;
    }
  }
  g_object_unref(scaled);
  if (!alpha) icon.mask_bgra = std::vector<std::uint8_t>(icon.colour_bgra.size(), 0);
  return icon;
}

}  // namespace platform
