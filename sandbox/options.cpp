/*
 * Turns the command line into an Options value. ParseOptions reads from left to right, fetching
 * values with TakeValue and checking volumes with ParseVolume and ParseSize, until "--" or the
 * first plain argument; the rest is the command. On failure `error` holds the reason and `out` may
 * be partly filled.
 */
#include "options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace sandbox {

const char* Usage() {
  return "usage: veld-sandbox [--device DIR]... [--volume N:SIZE]... [--bind DIR]... [--net]\n"
         "                    -- COMMAND ARGS...\n";
}

bool ParseSize(const std::string& text, unsigned long long* bytes) {
  // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
  // first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  unsigned long long unit = 1;
  std::string suffix(end);
  if (suffix == "K" || suffix == "k") {
    unit = 1ULL << 10;
  } else if (suffix == "M" || suffix == "m") {
    unit = 1ULL << 20;
  } else if (suffix == "G" || suffix == "g") {
    unit = 1ULL << 30;
  } else if (!suffix.empty()) {
    return false;
  }
  // Dividing first avoids overflow in the product: with "G" the largest value accepted is
  // 17179869183. "64M" passes and gives 67108864.
  if (value == 0 || value > ~0ULL / unit) return false;
  *bytes = value * unit;
  return true;
}

bool ParseVolume(const std::string& text, Volume* volume) {
  size_t colon = text.find(':');
  // At most six digits, so `number` stays within 999999 and cannot overflow an int.
  if (colon == std::string::npos || colon == 0 || colon > 6) return false;
  int number = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + (text[i] - '0');
  }
  if (number <= 0) return false;
  unsigned long long bytes = 0;
  if (!ParseSize(text.substr(colon + 1), &bytes)) return false;
  // Written only once both parts are valid, so a failure leaves `volume` untouched.
  volume->number = number;
  volume->bytes = bytes;
  return true;
}

namespace {

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
bool TakeValue(const std::string& name, int argc, char** argv, int* i, std::string* value) {
  std::string arg = argv[*i];
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
      arg[name.size()] == '=') {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  if (arg != name) return false;
  // The value is the next argument whatever it looks like, even "--net". Advancing `*i` keeps the
  // caller's loop from reading it again as an option.
  if (*i + 1 >= argc) return false;
  *value = argv[++*i];
  return true;
}

bool IsOption(const std::string& arg, const std::string& name) {
  // Including the "=" keeps "--devices" from matching "--device"; it ends up as an unknown option.
  return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (arg == "--") {
      // The break skips the loop's own increment, so "--" is stepped over here and stays out of
      // the command.
      ++i;
      break;
    }
    if (IsOption(arg, "--device")) {
      if (!TakeValue("--device", argc, argv, &i, &value) || value.empty()) {
        *error = "--device needs a directory";
        return false;
      }
      out->devices.push_back(value);
    } else if (IsOption(arg, "--bind")) {
      if (!TakeValue("--bind", argc, argv, &i, &value) || value.empty()) {
        *error = "--bind needs a directory";
        return false;
      }
      out->binds.push_back(value);
    } else if (IsOption(arg, "--volume")) {
      Volume volume;
      if (!TakeValue("--volume", argc, argv, &i, &value) || !ParseVolume(value, &volume)) {
        *error = "--volume needs N:SIZE, for example 1:64M";
        return false;
      }
      out->volumes.push_back(volume);
    } else if (arg == "--net") {
      out->net = true;
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else {
      // `i` stays on this argument, the command's name. Later options belong to the command: in
      // "ls --net", ls receives "--net".
      break;
    }
  }
  for (; i < argc; ++i) out->command.push_back(argv[i]);
  if (out->command.empty()) {
    *error = "no command given";
    return false;
  }
  return true;
}

}  // namespace sandbox
