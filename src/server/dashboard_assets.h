#pragma once

#include <string_view>

// The dashboard page, its script and its style sheet, compiled in from
// src/server/dashboard. The page holds no secret: its script reads the key
// from the address's fragment.
extern const std::string_view DASHBOARD_HTML;
extern const std::string_view DASHBOARD_JS;
extern const std::string_view DASHBOARD_CSS;
// The chart library (uPlot, MIT licence, its notice kept in the script).
extern const std::string_view UPLOT_IIFE_MIN_JS;
extern const std::string_view UPLOT_MIN_CSS;
