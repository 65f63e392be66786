/*
 * Turns an alert's response into an answer, keeping text only when accepted.
 */
#include "shell/alert_answer.h"

#include <utility>

TextInputResult alert_answer(long response, std::string text) {
  if (response != ALERT_FIRST_BUTTON) return {};
  return {.accepted = true, .text = std::move(text)};
}
