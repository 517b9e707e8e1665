// The scheduler's task file: a text the parser accepts is a task the
// scheduler could have saved (every field valid, app and command free of
// NUL, CR and LF), and it reads back unchanged from its own written form.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "task_file.h"

namespace {

bool SameTask(const VELD_SCHED_TASK& a, const VELD_SCHED_TASK& b) {
  return a.id == b.id && a.once == b.once && a.state == b.state && a.listable == b.listable &&
         a.owner == b.owner && a.startYear == b.startYear && a.startMonth == b.startMonth &&
         a.startDay == b.startDay && a.runHour == b.runHour && a.runMin == b.runMin &&
         strcmp(a.szApp, b.szApp) == 0 && strcmp(a.szCommand, b.szCommand) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  VELD_SCHED_TASK task;
  memset(&task, 0x5a, sizeof(task));
  task.next = nullptr;
  std::string why;
  if (!veldsched::ParseTask(text, &task, &why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(task.next == nullptr);
  FUZZ_CHECK(task.id > 0);
  FUZZ_CHECK(veldsched::ValidTask(task, &why));
  const std::string written = veldsched::FormatTask(task);
  VELD_SCHED_TASK again;
  memset(&again, 0, sizeof(again));
  FUZZ_CHECK(veldsched::ParseTask(written, &again, &why));
  FUZZ_CHECK(SameTask(task, again));
  FUZZ_CHECK(veldsched::FormatTask(again) == written);
  return 0;
}
