// A window's background colour as a pixel of the visual the X server gave it.
#include <gtest/gtest.h>

#include <QColor>

#include "platform/linux/x11_window.hpp"

namespace {

TEST(TrueColourPixel, EachChannelIsScaledIntoItsMaskAndTheRestOfTheDepthIsOpaqueAlpha) {
  struct Case {
    const char* visual;
    QColor colour;
    unsigned long red, green, blue;
    int depth;
    unsigned long pixel;
  };
  const Case cases[] = {
      {"24-bit RGB", QColor(14, 18, 32), 0xff0000, 0x00ff00, 0x0000ff, 24, 0x0e1220},
      // Without the alpha bits a compositor would show the window see-through.
      {"32-bit ARGB", QColor(14, 18, 32), 0xff0000, 0x00ff00, 0x0000ff, 32, 0xff0e1220},
      {"32-bit ABGR", QColor(14, 18, 32), 0x0000ff, 0x00ff00, 0xff0000, 32, 0xff20120e},
      {"16-bit 565, rounded", QColor(14, 18, 32), 0xf800, 0x07e0, 0x001f, 16, (2u << 11) | (4u << 5) | 4u},
      {"16-bit 565, white", QColor(255, 255, 255), 0xf800, 0x07e0, 0x001f, 16, 0xffff},
      {"30-bit deep colour", QColor(255, 0, 128), 0x3ff00000, 0x000ffc00, 0x000003ff, 30, 0x3ff00000 | 514},
      {"black", QColor(0, 0, 0), 0xff0000, 0x00ff00, 0x0000ff, 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visual);
    EXPECT_EQ(platform::true_colour_pixel(c.colour, c.red, c.green, c.blue, c.depth), c.pixel);
  }
}

}  // namespace
