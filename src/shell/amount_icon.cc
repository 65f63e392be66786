#include "shell/amount_icon.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace {

// The app's blue (the mark's disc): white on it has a contrast of about 5:1.
constexpr double BADGE_RED = 0x2f / 255.0;
constexpr double BADGE_GREEN = 0x6f / 255.0;
constexpr double BADGE_BLUE = 0xdf / 255.0;
constexpr double CORNER_SHARE = 0.22;   // of the size
constexpr double FIGURE_HEIGHT = 0.62;  // of the size, for the font's em
constexpr double MARGIN_SHARE = 0.04;   // of the size, on either side
// Narrower than this the figures blur into each other; the font shrinks instead.
constexpr double NARROWEST = 0.62;

void fill_badge(cairo_t* cr, double size) {
  const double r = size * CORNER_SHARE;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, BADGE_RED, BADGE_GREEN, BADGE_BLUE);
  cairo_fill(cr);
}

PangoLayout* figures(cairo_t* cr, const std::string& text, double em) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  pango_font_description_set_absolute_size(font, em * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

void draw_figures(cairo_t* cr, const std::string& text, double size) {
  const double room = size * (1 - 2 * MARGIN_SHARE);
  double em = size * FIGURE_HEIGHT;
  PangoLayout* layout = figures(cr, text, em);
  PangoRectangle ink{};
  pango_layout_get_pixel_extents(layout, &ink, nullptr);
  double narrowing = std::min(1.0, room / std::max(ink.width, 1));
  if (narrowing < NARROWEST) {
    g_object_unref(layout);
    em *= narrowing / NARROWEST;
    narrowing = NARROWEST;
    layout = figures(cr, text, em);
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
  }
  // Centre the ink, not the line box: figures have no descenders.
  cairo_translate(cr, (size - ink.width * narrowing) / 2, (size - ink.height) / 2);
  cairo_scale(cr, narrowing, 1);
  cairo_translate(cr, -ink.x, -ink.y);
  cairo_set_source_rgb(cr, 1, 1, 1);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

bool draw_amount_icon(const std::string& text, int size, const std::filesystem::path& png) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  fill_badge(cr, size);
  draw_figures(cr, text, size);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}
