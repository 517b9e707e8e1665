// Test harness: runs inside the device sandbox (veld-sandbox), where the
// test process may rewrite /etc, /var/packages, /usr/veld, /dev/log ... for
// real; nothing reaches the host.
//
//   veldtest::Syslog()        the syslog catcher bound on /dev/log
//   veldtest::Standin         stand-in programs written at real paths that
//                             record every run (argv, ids, cwd)
//   veldtest::DeviceTest      gtest fixture that resets the device before
//                             each test (settings, packages, programs,
//                             volumes, scheduler store, log)
//   veldtest::CallHandler     runs a module handler in-process
#ifndef VELDTEST_HARNESS_H_
#define VELDTEST_HARNESS_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/types.h>
#include <veld/webapi.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veldtest {

// ---- files -------------------------------------------------------------
// Writes `content` to `path` (parents created, mode applied); fails the test
// on error.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);  // "" when unreadable
bool Exists(const std::string& path);           // lstat succeeds
void RemoveAll(const std::string& path);        // rm -rf, no error when absent
void MakeDirs(const std::string& path, mode_t mode = 0755);
// The value of key in a key="value" settings file ("" when absent; HasKey
// tells absent from empty).
std::string SettingsValue(const std::string& file, const std::string& key);
bool HasKey(const std::string& file, const std::string& key);
// The paths that match the glob(3) `pattern`, sorted; none when nothing does.
std::vector<std::string> Glob(const std::string& pattern);

// std::regex (ECMAScript) matching, instantiated once here: its templates
// cost each test file that uses them seconds to compile, the more so under
// the sanitizers. RegexMatch: the whole text matches; RegexSearch: some part
// does; RegexReplace: std::regex_replace with its $& format.
bool RegexMatch(const std::string& text, const std::string& pattern);
bool RegexSearch(const std::string& text, const std::string& pattern);
std::string RegexReplace(const std::string& text, const std::string& pattern,
                         const std::string& format);

// The build and source directories (VELD_BUILD_DIR / VELD_SOURCE_DIR, else
// found from the test program's own place in the build tree).
std::string BuildDir();
std::string SourceDir();

// True inside veld-sandbox (its marker /run/veld-sandbox exists). The
// catcher and the device fixture refuse to touch anything outside one.
bool InsideSandbox();

// ---- syslog ------------------------------------------------------------
struct LogLine {
  int facility;      // e.g. LOG_AUTH (already shifted, as in <syslog.h>)
  int severity;      // LOG_ERR, LOG_INFO ...
  std::string text;  // the message after "ident[pid]: " / "ident: "
  pid_t pid;         // 0 when the line carried none
};

class SyslogCatcher {
 public:
  // Every message logged since the last Clear, in arrival order.
  std::vector<LogLine> Lines() const;
  std::vector<std::string> Texts() const;
  void Clear();
  // True when a line's text equals `text` exactly.
  bool Has(const std::string& text) const;
  // True when a line reads "<unit>:<line number> <rest>" (the module's
  // "%s:%d " prefix with any line number).
  bool HasUnit(const std::string& unit, const std::string& rest) const;
  // The lines matching HasUnit's rule, for priority and count checks.
  std::vector<LogLine> FindUnit(const std::string& unit, const std::string& rest) const;
  // Waits up to timeoutMs for HasUnit / Has to hold (background processes).
  bool WaitUnit(const std::string& unit, const std::string& rest, int timeoutMs);
  bool Wait(const std::string& text, int timeoutMs);
  // All texts joined by newlines, for failure messages.
  std::string Dump() const;
};
// The process-wide catcher; binds /dev/log on first use.
SyslogCatcher& Syslog();

// ---- stand-in programs -------------------------------------------------
struct StandinSpec {
  std::string out;  // printed on standard output on every run
  int exitStatus = 0;
  double sleepSeconds = 0;  // before exiting
  // Extra /bin/sh code run after recording and before printing `out`; "$@"
  // holds the arguments. Lets a stand-in keep state or write files.
  std::string script;
};

// /bin/sh single-quoted form of `text`, for the scripts of stand-ins.
std::string ShellQuote(const std::string& text);

// A case's name as a parameterised test's name: letters and digits kept,
// every run of anything else one '_' ("log level up, relay" ->
// "log_level_up_relay").
std::string CaseName(const std::string& text);

struct StandinCall {
  std::vector<std::string> args;  // argv without argv[0]
  uid_t ruid, euid;
  gid_t rgid, egid;
  std::string cwd;
};

class Standin {
 public:
  Standin() = default;
  // Writes an executable at `path` (parents created) that records each run.
  static Standin Install(const std::string& path, const StandinSpec& spec = StandinSpec());
  const std::string& Path() const { return path_; }
  // Runs so far, oldest first.
  std::vector<StandinCall> Calls() const;
  void ClearCalls() const;
  // Changes what later runs do.
  void Update(const StandinSpec& spec) const;

 private:
  std::string path_;
  std::string recordDir_;
};

// ---- the device --------------------------------------------------------
// Default device facts written to /etc.defaults/veldinfo.conf by Reset.
std::map<std::string, std::string> DefaultDeviceFacts();

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;     // ResetDevice()
  void TearDown() override;  // unmounts what the test mounted

  // Puts the device back to a fresh state: empty /etc/veldinfo.conf, default
  // device facts, no packages under /var/packages, empty /etc/veld (module
  // settings, account settings, scheduler store), no stand-ins, no
  // /tmp/@tmp or /root/@tmp, no volumes, no support request history, empty
  // syslog capture.
  static void ResetDevice();

  // /etc/veldinfo.conf
  static void SetInfo(const std::string& key, const std::string& value);
  static std::string GetInfo(const std::string& key);
  static bool HasInfo(const std::string& key);
  // /etc.defaults/veldinfo.conf; empty value writes key="" ; use
  // RemoveDeviceFact for absence.
  static void SetDeviceFact(const std::string& key, const std::string& value);
  static void RemoveDeviceFact(const std::string& key);
  // /var/packages/<id>/INFO with the given key="value" lines.
  static void InstallPackage(const std::string& id, const std::map<std::string, std::string>& info);
  // A tmpfs of `bytes` at /volume<n>, added to the device's volume list with
  // `typeCode`.
  void MountVolume(int n, unsigned long long bytes, int typeCode = 1);
  // A tmpfs of `bytes` over `path` (for instance /root or /tmp).
  void MountTmpfs(const std::string& path, unsigned long long bytes);
  // Fills the file system of `dir` until exactly `bytesLeft` bytes remain
  // available (as statfs f_bavail * f_bsize reports). `bytesLeft` must be a
  // multiple of the block size (4096 on tmpfs); meant for tmpfs volumes.
  // The filler is a file named ".veldtest-filler-0" in `dir`; a later fill
  // of the same `dir` replaces it, so the free space may go up or down.
  static void FillTo(const std::string& dir, unsigned long long bytesLeft);
  // A stand-in program at `path`, removed again by the next reset.
  static Standin InstallStandin(const std::string& path, const StandinSpec& spec = StandinSpec());

  static SyslogCatcher& Log() { return Syslog(); }

 private:
  std::vector<std::string> mounts_;
};

// ---- calling handlers --------------------------------------------------
struct HandlerResult {
  VELD::APIResponse response;  // answered state, data, error
  Json::Value answer;          // response.ToJson()
};
// Runs `handler` with `params` (a JSON object) and `context` in this process.
std::unique_ptr<HandlerResult> CallHandler(
    VELD::APIHandler handler, const Json::Value& params,
    const VELD::RequestContext& context = VELD::RequestContext());
// Parses JSON text; fails the test on malformed input.
Json::Value ParseJson(const std::string& text);

// Runs a program with arguments and returns its exit status (-1 when it did
// not start); standard output is stored in *out when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace veldtest

#endif  // VELDTEST_HARNESS_H_
