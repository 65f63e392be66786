#pragma once

#include <filesystem>
#include <string>

// Draws `text` (a short amount such as "$12") into a square PNG icon of
// `size` pixels: white bold figures on a rounded badge in the app's blue,
// which reads on light and dark panels alike. The figures are as tall as
// the badge allows, narrowed where they would not fit. False when the file
// cannot be written.
bool draw_amount_icon(const std::string& text, int size, const std::filesystem::path& png);
