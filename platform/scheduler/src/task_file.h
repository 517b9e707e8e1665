// The text form of one stored task ("<id>.task"): one key=value line per
// field, in a fixed order. App and command never hold a line break (the
// setters refuse one), so a line is always one field.
#ifndef VELD_SCHED_TASK_FILE_H_
#define VELD_SCHED_TASK_FILE_H_

#include <string>

#include "veld/scheduler.h"

namespace veldsched {

// Field ranges shared by the setters, the parser and Save.
bool ValidFlag(int value);  // 0 or 1
bool ValidYear(int year);   // 1970..9999
bool ValidMonth(int month);
bool ValidDay(int day);
bool ValidHour(int hour);
bool ValidMinute(int minute);
// A text that fits `capacity` bytes with its NUL and holds no line break.
bool ValidText(const char* text, size_t capacity);

// Every field in range, a non-empty command; a stored task also needs id > 0.
bool ValidTask(const VELD_SCHED_TASK& task, std::string* why);

std::string FormatTask(const VELD_SCHED_TASK& task);

// Fills `task` (next untouched) from `text`; false with the reason in *why
// when a field is missing, repeated, out of range or the text is malformed.
// App and command are held to ValidText and may hold no NUL byte, as the
// setters hold them: a task is loaded only when it could have been saved.
bool ParseTask(const std::string& text, VELD_SCHED_TASK* task, std::string* why);

}  // namespace veldsched

#endif  // VELD_SCHED_TASK_FILE_H_
