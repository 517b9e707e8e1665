// The switch to root around one settings write, in forked children that
// start from real ids 0 and the effective ids of each case.
#include "module/privilege.h"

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

// The source line a message carries: the block's ENTER or LEAVE line, or
// the IF_RUN_AS scope's line.
enum class At { kEnter, kLeave, kScope = kEnter };

struct Expected {
  int priority;  // facility | severity
  At at;
  std::string text;  // after "main:<line> "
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

// The lines logged since the last Clear, as "priority text" for comparison.
std::vector<std::string> Logged() {
  std::vector<std::string> out;
  for (const veldtest::LogLine& line : veldtest::Syslog().Lines()) {
    out.push_back(std::to_string(line.facility | line.severity) + " " + line.text);
  }
  return out;
}

// `lines` as Logged() shows them, with the source lines the child reported.
std::vector<std::string> AsLogged(const std::vector<Expected>& lines, int enterLine,
                                  int leaveLine) {
  std::vector<std::string> out;
  for (const Expected& line : lines) {
    const int source = line.at == At::kLeave ? leaveLine : enterLine;
    out.push_back(std::to_string(line.priority) + " main:" + std::to_string(source) + " " +
                  line.text);
  }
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

// A switch case: the ids the child starts from, what runs inside, what the
// child reports having seen, and the lines logged.
struct IdCase {
  const char* name;
  Start start;
  std::function<void()> body;
  std::string report;
  std::vector<Expected> lines;
};

// Runs each case in a child through `run` (the block or the scope around the
// body) and compares what the child saw and what was logged.
template <size_t N>
void RunCases(const IdCase (&cases)[N], std::string (*run)(const std::function<void()>&)) {
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    veldtest::Syslog().Clear();
    Report report = Decode(InChild([&] {
      if (!Become(c.start)) return std::string("cannot set up the ids");
      return run(c.body);
    }));
    EXPECT_EQ(report.seen, c.report);
    EXPECT_EQ(Logged(), AsLogged(c.lines, report.line1, report.line2));
  }
}

class PrivilegeTest : public veldtest::DeviceTest {};

TEST_F(PrivilegeTest, CriticalSectionSwitchesLogsAndRestores) {
  const std::string noPermission = "[" + std::string(strerror(EPERM)) + "]";
  const IdCase cases[] = {
      {"already root",
       Start::kRoot,
       [] {},
       "enter errno 0, inside 0/0, leave errno 0, after 0/0",
       {}},
      {"user 1024 group 100",
       Start::kUser,
       [] {},
       "enter errno 0, inside 0/0, leave errno 0, after 1024/100",
       {{kWarning, At::kEnter, "WARNING: setresgid(-1, 0, -1)"},
        {kWarning, At::kEnter, "WARNING: setresuid(-1, 0, -1)"},
        {kWarning, At::kLeave, "WARNING: setresuid(-1, 0, -1)"}}},
      {"root with group 100",
       Start::kRootGroup100,
       [] {},
       "enter errno 0, inside 0/0, leave errno 0, after 0/100",
       {{kWarning, At::kEnter, "WARNING: setresgid(-1, 0, -1)"}}},
      // The group changed inside the block while the saved group is 0: the
      // group's switch back is announced, the user's is not.
      {"user 1024 group 0, body changes the group",
       Start::kUserGroup0,
       [] { setresgid(-1, 100, -1); },
       "enter errno 0, inside 0/0, leave errno 0, after 1024/0",
       {{kWarning, At::kEnter, "WARNING: setresuid(-1, 0, -1)"},
        {kWarning, At::kLeave, "WARNING: setresuid(-1, 0, -1)"},
        {kWarning, At::kLeave, "WARNING: setresgid(-1, 0, -1)"}}},
      {"may not switch",
       Start::kLocked,
       [] {},
       "enter errno 1, inside 1024/100, leave errno 0, after 1024/100",
       {{kError, At::kEnter, "ERROR: setresgid(-1, 0, -1) " + noPermission},
        {kError, At::kEnter, "ERROR: ENTERCriticalSection"}}},
  };
  RunCases(cases, RunBlock);
}

TEST_F(PrivilegeTest, RunAsScopeRunsBodyOnlyWhenSwitchedAndRestores) {
  const IdCase cases[] = {
      {"user 1024 group 100", Start::kUser, [] {}, "ran as 0/0, after 1024/100", {}},
      {"already root", Start::kRoot, [] {}, "ran as 0/0, after 0/0", {}},
      {"may not switch",
       Start::kLocked,
       [] {},
       "after 1024/100",
       {{kError, At::kScope, "ERROR: IF_RUN_AS(0, 0)"}}},
      {"body throws",
       Start::kUser,
       [] { throw std::runtime_error("write failed"); },
       "ran as 0/0, caught, after 1024/100",
       {}},
      // The body gives up root for good: the group cannot be put back.
      {"switch back fails",
       Start::kUser,
       [] { setresuid(1024, 1024, 1024); },
       "ran as 0/0, after 1024/0",
       {{kCrit, At::kScope, "ERROR: ~IF_RUN_AS(1024, 100)"}}},
  };
  RunCases(cases, RunScope);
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
