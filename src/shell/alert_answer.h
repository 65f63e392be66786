#pragma once

#include <string>

#include "shell/toolkit.h"

// How a modal alert's outcome becomes the key dialog's answer. Only the first
// button accepts: it is the one the Return key presses, and it carries the
// accept label. The second button, Escape, and a dialog closed because the
// program quits all cancel, and a cancelled answer carries no text.

// AppKit's value for the first button (NSAlertFirstButtonReturn).
inline constexpr long ALERT_FIRST_BUTTON = 1000;

TextInputResult alert_answer(long response, std::string text);
