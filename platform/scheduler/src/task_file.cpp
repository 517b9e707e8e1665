/*
 * Turns a task into key=value text and back, and holds the range checks for its fields. One table,
 * kIntFields, drives ValidTask, FormatTask and ParseTask for the integer fields, so the three
 * agree on keys and ranges; app and command are handled separately after it. ParseTask collects
 * the lines into a map first and then looks up each expected key, so the order of lines in a file
 * does not matter when reading.
 */
#include "task_file.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>

namespace veldsched {

namespace {

// Ties a key in the file to the struct member it fills and the check its value must pass.
struct IntField {
  const char* key;
  int VELD_SCHED_TASK::*member;
  bool (*valid)(int);
};

bool ValidId(int id) { return id > 0; }
bool ValidOwner(int uid) { return uid >= 0; }

// The order here is the order of the lines written. ParseTask requires each key listed, so a new
// row makes existing files without that key fail to load.
const IntField kIntFields[] = {
    {"id", &VELD_SCHED_TASK::id, ValidId},
    {"once", &VELD_SCHED_TASK::once, ValidFlag},
    {"state", &VELD_SCHED_TASK::state, ValidFlag},
    {"listable", &VELD_SCHED_TASK::listable, ValidFlag},
    {"owner", &VELD_SCHED_TASK::owner, ValidOwner},
    {"start_year", &VELD_SCHED_TASK::startYear, ValidYear},
    {"start_month", &VELD_SCHED_TASK::startMonth, ValidMonth},
    {"start_day", &VELD_SCHED_TASK::startDay, ValidDay},
    {"run_hour", &VELD_SCHED_TASK::runHour, ValidHour},
    {"run_min", &VELD_SCHED_TASK::runMin, ValidMinute},
};

const char kAppKey[] = "app";
const char kCommandKey[] = "command";

// Decimal integer without blanks or a plus sign, within int.
bool ParseInt(const std::string& text, int* out) {
  // Eleven characters is the longest int, "-2147483648".
  if (text.empty() || text.size() > 11) return false;
  const char* begin = text.c_str();
  // strtol would skip leading blanks and accept a plus sign, so the first character is checked
  // beforehand.
  if (!(isdigit(static_cast<unsigned char>(begin[0])) || begin[0] == '-')) return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(begin, &end, 10);
  // For "12x" end stops at the x, and a lone "-" converts nothing; both are refused.
  if (errno != 0 || *end != '\0' || end == begin || value < INT_MIN || value > INT_MAX) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Refuses what ValidText (and so the setters) would: a NUL byte inside
// would cut the value short, a carriage return would change what it says.
bool CopyText(const std::string& text, char* dst, size_t capacity) {
  // The NUL search covers the whole string, since ValidText sees only the part before the first
  // NUL. Together they prove that size() + 1 bytes fit in dst.
  if (text.find('\0') != std::string::npos || !ValidText(text.c_str(), capacity)) return false;
  memcpy(dst, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

bool ValidFlag(int value) { return value == 0 || value == 1; }
bool ValidYear(int year) { return year >= 1970 && year <= 9999; }
bool ValidMonth(int month) { return month >= 1 && month <= 12; }
// Looks at the day alone, without the month: 31 passes for any month.
bool ValidDay(int day) { return day >= 1 && day <= 31; }
bool ValidHour(int hour) { return hour >= 0 && hour <= 23; }
bool ValidMinute(int minute) { return minute >= 0 && minute <= 59; }

bool ValidText(const char* text, size_t capacity) {
  if (text == nullptr) return false;
  // strnlen stays within capacity even when no NUL is there, and strpbrk runs only once one was
  // found. A capacity of 4 allows 3 characters.
  size_t len = strnlen(text, capacity);
  return len < capacity && strpbrk(text, "\r\n") == nullptr;
}

// Stops at the first bad field and names it in *why. An empty app passes, an empty command does
// not.
bool ValidTask(const VELD_SCHED_TASK& task, std::string* why) {
  for (const IntField& field : kIntFields) {
    if (field.member == &VELD_SCHED_TASK::id) continue;  // new tasks have none yet
    if (!field.valid(task.*field.member)) {
      *why = std::string("bad ") + field.key;
      return false;
    }
  }
  if (!ValidText(task.szApp, sizeof(task.szApp))) {
    *why = "bad app";
    return false;
  }
  if (!ValidText(task.szCommand, sizeof(task.szCommand)) || task.szCommand[0] == '\0') {
    *why = "bad command";
    return false;
  }
  return true;
}

// Writes values as they are, without escaping or checks. A line break inside app or command would
// read back as a separate line, so the task must have passed ValidTask.
std::string FormatTask(const VELD_SCHED_TASK& task) {
  std::ostringstream out;
  for (const IntField& field : kIntFields) out << field.key << '=' << task.*field.member << '\n';
  out << kAppKey << '=' << task.szApp << '\n';
  out << kCommandKey << '=' << task.szCommand << '\n';
  return out.str();
}

bool ParseTask(const std::string& text, VELD_SCHED_TASK* task, std::string* why) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Splits at the first '=', so a value may hold more of them: "command=/bin/x a=b" gives
    // "/bin/x a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "malformed line";
      return false;
    }
    // emplace does not overwrite, so a repeated key is an error rather than a silent choice.
    // Unknown keys are stored but not looked up, and so are ignored.
    if (!values.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
      *why = "repeated key " + line.substr(0, eq);
      return false;
    }
  }
  // Filled from zero and copied to *task only at the end, so a failure leaves the caller's task as
  // it was.
  VELD_SCHED_TASK parsed;
  memset(&parsed, 0, sizeof(parsed));
  for (const IntField& field : kIntFields) {
    auto it = values.find(field.key);
    int value = 0;
    if (it == values.end() || !ParseInt(it->second, &value) || !field.valid(value)) {
      *why = std::string("missing or bad ") + field.key;
      return false;
    }
    parsed.*field.member = value;
  }
  auto app = values.find(kAppKey);
  auto command = values.find(kCommandKey);
  if (app == values.end() || !CopyText(app->second, parsed.szApp, sizeof(parsed.szApp))) {
    *why = "missing or bad app";
    return false;
  }
  // Unlike app, the command must not be empty.
  if (command == values.end() || command->second.empty() ||
      !CopyText(command->second, parsed.szCommand, sizeof(parsed.szCommand))) {
    *why = "missing or bad command";
    return false;
  }
  // The file holds no next, so the caller's value is kept over the zeroed one.
  parsed.next = task->next;
  *task = parsed;
  return true;
}

}  // namespace veldsched
