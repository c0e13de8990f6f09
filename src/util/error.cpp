/*
 * Turns errno numbers into Error values and puts context in front of their messages.
 */
#include "util/error.h"

#include <string.h>

namespace hollin {

std::string errnoText(int err) {
  // strerrordesc_np gives null for a number it does not know, and its text is never translated.
  if (const char* text = strerrordesc_np(err)) {
    return text;
  }
  return "Unknown error " + std::to_string(err);
}

Error errorFromErrno(int err, std::string_view context) {
  std::string message(context);
  if (!message.empty()) {
    message += ": ";
  }
  message += errnoText(err);
  return Error{err, std::move(message)};
}

Error withContext(Error err, std::string_view context) {
  err.message = std::string(context) + ": " + err.message;
  return err;
}

}  // namespace hollin
