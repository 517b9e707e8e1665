// The switch to root around one settings write, in forked children that
// start from real ids 0 and the effective ids of each case.
#include "privilege.h"

#include <errno.h>
#include <grp.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/sys.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "harness.h"

namespace {

using veldtest::EffectiveIds;
using veldtest::InChild;

struct Expected {
  int priority;  // facility | severity
  std::string text;
};

// The ids a case starts from.
enum class Start {
  kRoot,          // 0/0
  kUser,          // effective 1024/100, real and saved 0
  kRootGroup100,  // effective 0/100
  kUserGroup0,    // effective 1024/0
  kLocked,        // 1024/100 everywhere: no switch is allowed
};

bool Become(Start start) {
  switch (start) {
    case Start::kRoot:
      return true;
    case Start::kUser:
      return setresgid(-1, 100, -1) == 0 && setresuid(-1, 1024, -1) == 0;
    case Start::kRootGroup100:
      return setresgid(-1, 100, -1) == 0;
    case Start::kUserGroup0:
      return setresuid(-1, 1024, -1) == 0;
    case Start::kLocked:
      return setgroups(0, nullptr) == 0 && setresgid(100, 100, 100) == 0 &&
             setresuid(1024, 1024, 1024) == 0;
  }
  return false;
}

std::string At(int line, const std::string& rest) {
  return "main:" + std::to_string(line) + " " + rest;
}

// The lines logged since the last Clear, as "priority text" for comparison.
std::vector<std::string> Logged() {
  std::vector<std::string> out;
  for (const veldtest::LogLine& line : veldtest::Syslog().Lines()) {
    out.push_back(std::to_string(line.facility | line.severity) + " " + line.text);
  }
  return out;
}

std::vector<std::string> AsLogged(const std::vector<Expected>& lines) {
  std::vector<std::string> out;
  for (const Expected& line : lines) out.push_back(std::to_string(line.priority) + " " + line.text);
  return out;
}

const int kWarning = LOG_AUTH | LOG_INFO;
const int kError = LOG_AUTH | LOG_ERR;
const int kCrit = LOG_AUTH | LOG_CRIT;

// The child's report: the source lines its messages carry, then what it saw.
struct Report {
  int line1 = 0, line2 = 0;
  std::string seen;
};

std::string Encode(int line1, int line2, const std::string& seen) {
  return std::to_string(line1) + " " + std::to_string(line2) + "|" + seen;
}

Report Decode(const std::string& text) {
  Report report;
  size_t bar = text.find('|');
  if (bar == std::string::npos ||
      sscanf(text.c_str(), "%d %d", &report.line1, &report.line2) != 2) {
    report.seen = text;
    return report;
  }
  report.seen = text.substr(bar + 1);
  return report;
}

// One block around `body`: the ids inside and after, errno after each half.
std::string RunBlock(const std::function<void()>& body) {
  std::string seen;
  errno = EINVAL;     // each half must set errno itself
  int leaveLine = 0;  // set inside: the block is a scope of its own
  const int enterLine = __LINE__ + 1;
  ENTERCriticalSection;
  seen += "enter errno " + std::to_string(errno);
  seen += ", inside " + EffectiveIds();
  body();
  leaveLine = __LINE__ + 1;
  LEAVECriticalSection;
  seen += ", leave errno " + std::to_string(errno);
  seen += ", after " + EffectiveIds();
  return Encode(enterLine, leaveLine, seen);
}

// One IF_RUN_AS(0, 0) scope around `body`, which may throw.
std::string RunScope(const std::function<void()>& body) {
  std::string seen;
  int scopeLine = 0;
  try {
    scopeLine = __LINE__ + 1;
    IF_RUN_AS(0, 0) {
      seen += "ran as " + EffectiveIds() + ", ";
      body();
    }
  } catch (const std::runtime_error&) {
    seen += "caught, ";
  }
  return Encode(scopeLine, 0, seen + "after " + EffectiveIds());
}

class PrivilegeTest : public veldtest::DeviceTest {};

TEST_F(PrivilegeTest, CriticalSectionSwitchesLogsAndRestores) {
  // Line numbers are known only once RunBlock has run: the cases hold
  // functions of them.
  using Lines = std::function<std::vector<Expected>(int enter, int leave)>;
  struct Case {
    const char* name;
    Start start;
    std::function<void()> body;
    std::string report;
    Lines lines;
  };
  const std::string noPermission = "[" + std::string(strerror(EPERM)) + "]";
  const Case cases[] = {
      {"already root", Start::kRoot, [] {}, "enter errno 0, inside 0/0, leave errno 0, after 0/0",
       [](int, int) { return std::vector<Expected>{}; }},
      {"user 1024 group 100", Start::kUser, [] {},
       "enter errno 0, inside 0/0, leave errno 0, after 1024/100",
       [](int enter, int leave) {
         return std::vector<Expected>{
             {kWarning, At(enter, "WARNING: setresgid(-1, 0, -1)")},
             {kWarning, At(enter, "WARNING: setresuid(-1, 0, -1)")},
             {kWarning, At(leave, "WARNING: setresuid(-1, 0, -1)")},
         };
       }},
      {"root with group 100", Start::kRootGroup100, [] {},
       "enter errno 0, inside 0/0, leave errno 0, after 0/100",
       [](int enter, int) {
         return std::vector<Expected>{{kWarning, At(enter, "WARNING: setresgid(-1, 0, -1)")}};
       }},
      // The group changed inside the block while the saved group is 0: the
      // group's switch back is announced, the user's is not.
      {"user 1024 group 0, body changes the group", Start::kUserGroup0,
       [] { setresgid(-1, 100, -1); }, "enter errno 0, inside 0/0, leave errno 0, after 1024/0",
       [](int enter, int leave) {
         return std::vector<Expected>{
             {kWarning, At(enter, "WARNING: setresuid(-1, 0, -1)")},
             {kWarning, At(leave, "WARNING: setresuid(-1, 0, -1)")},
             {kWarning, At(leave, "WARNING: setresgid(-1, 0, -1)")},
         };
       }},
      {"may not switch", Start::kLocked, [] {},
       "enter errno 1, inside 1024/100, leave errno 0, after 1024/100",
       [noPermission](int enter, int) {
         return std::vector<Expected>{
             {kError, At(enter, "ERROR: setresgid(-1, 0, -1) " + noPermission)},
             {kError, At(enter, "ERROR: ENTERCriticalSection")},
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veldtest::Syslog().Clear();
    Report report = Decode(InChild([&] {
      if (!Become(c.start)) return std::string("cannot set up the ids");
      return RunBlock(c.body);
    }));
    EXPECT_EQ(report.seen, c.report);
    EXPECT_EQ(Logged(), AsLogged(c.lines(report.line1, report.line2)));
  }
}

TEST_F(PrivilegeTest, RunAsScopeRunsBodyOnlyWhenSwitchedAndRestores) {
  struct Case {
    const char* name;
    Start start;
    std::function<void()> body;
    std::string report;
    std::function<std::vector<Expected>(int line)> lines;
  };
  const Case cases[] = {
      {"user 1024 group 100", Start::kUser, [] {}, "ran as 0/0, after 1024/100",
       [](int) { return std::vector<Expected>{}; }},
      {"already root", Start::kRoot, [] {}, "ran as 0/0, after 0/0",
       [](int) { return std::vector<Expected>{}; }},
      {"may not switch", Start::kLocked, [] {}, "after 1024/100",
       [](int line) {
         return std::vector<Expected>{{kError, At(line, "ERROR: IF_RUN_AS(0, 0)")}};
       }},
      {"body throws", Start::kUser, [] { throw std::runtime_error("write failed"); },
       "ran as 0/0, caught, after 1024/100", [](int) { return std::vector<Expected>{}; }},
      // The body gives up root for good: the group cannot be put back.
      {"switch back fails", Start::kUser, [] { setresuid(1024, 1024, 1024); },
       "ran as 0/0, after 1024/0",
       [](int line) {
         return std::vector<Expected>{{kCrit, At(line, "ERROR: ~IF_RUN_AS(1024, 100)")}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veldtest::Syslog().Clear();
    Report report = Decode(InChild([&] {
      if (!Become(c.start)) return std::string("cannot set up the ids");
      return RunScope(c.body);
    }));
    EXPECT_EQ(report.seen, c.report);
    EXPECT_EQ(Logged(), AsLogged(c.lines(report.line1)));
  }
}

TEST(VLIBErrorString, CodeFileAndLineInBrackets) {
  struct Case {
    int code;
    const char* file;
    int line;
    const char* expected;
  };
  const Case cases[] = {
      {12, nullptr, 7, "[12:7]"},
      {0x0900, "settings_read.cpp", 41, "[2304settings_read.cpp:41]"},
  };
  for (const Case& c : cases) {
    VLIBCErrSet(c.code, c.file, c.line);
    EXPECT_EQ(VLIBErrorString(), c.expected) << c.expected;
  }
}

}  // namespace
