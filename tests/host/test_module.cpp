// libwebapi-TestPolling.so: a module built only for the host's tests. Its
// handlers show the host's behaviour from inside: what a handler sees, a
// polling task, downloads, identity and directory changes, forks, faults.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>
#include <veld/webapi.h>

#include <stdexcept>
#include <string>

#include "file_holder.h"
#include "hex_text.h"

namespace {

std::string Text(VELD::APIRequest* request, const char* name) {
  Json::Value value = request->GetParam(name, "");
  return value.isString() ? value.asString() : "";
}

// VmHWM / VmRSS of this process in KiB.
long StatusKiB(const char* key) {
  veldtest::FileHolder fp(fopen("/proc/self/status", "r"));
  if (!fp) return -1;
  char line[256];
  long value = -1;
  size_t keyLength = strlen(key);
  while (fgets(line, sizeof(line), fp.get())) {
    if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      value = atol(line + keyLength + 1);
    }
  }
  return value;
}

Json::Value ProcessFacts() {
  Json::Value data(Json::objectValue);
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  data["pid"] = getpid();
  data["euid"] = static_cast<int>(geteuid());
  data["egid"] = static_cast<int>(getegid());
  data["cwd"] = cwd;
  data["hwm_kib"] = static_cast<Json::Int64>(StatusKiB("VmHWM"));
  return data;
}

// What a handler sees of its request.
Json::Value EchoData(VELD::APIRequest* request) {
  Json::Value marker = request->GetParam("marker", Json::Value());
  if (marker.isString()) {
    veldtest::FileHolder(fopen(marker.asString().c_str(), "w"));  // an empty marker file
  }
  Json::Value data = ProcessFacts();
  data["params"] = request->GetParam("", Json::Value());
  data["texts"] = request->GetParamTexts();
  data["user"] = request->Context().user;
  data["language"] = request->GetUILanguage();
  Json::Value uploads(Json::objectValue);
  const Json::Value params = request->GetParam("", Json::Value());
  for (const std::string& name : params.getMemberNames()) {
    if (params[name].isString()) uploads[name] = request->IsUploadedFile(params[name].asString());
  }
  data["is_uploaded"] = uploads;
  return data;
}

void Echo(VELD::APIRequest* request, VELD::APIResponse* response) {
  response->SetSuccess(EchoData(request));
}

// What echo says, and the bytes of every file the request uploaded
// (hosttest::ContentsText).
void Contents(VELD::APIRequest* request, VELD::APIResponse* response) {
  Json::Value data = EchoData(request);
  const Json::Value params = request->GetParam("", Json::Value());
  for (const std::string& name : params.getMemberNames()) {
    const Json::Value& path = params[name];
    if (!path.isString() || !request->IsUploadedFile(path.asString())) continue;
    std::string bytes;
    veldtest::FileHolder fp(fopen(path.asString().c_str(), "rb"));
    char buffer[65536];
    while (fp && !feof(fp.get())) bytes.append(buffer, fread(buffer, 1, sizeof(buffer), fp.get()));
    data["contents"][name] = hosttest::ContentsText(bytes);
  }
  response->SetSuccess(data);
}

void Facts(VELD::APIRequest*, VELD::APIResponse* response) { response->SetSuccess(ProcessFacts()); }

// Size of the stored upload named by `file_tmp`.
void UploadSize(VELD::APIRequest* request, VELD::APIResponse* response) {
  struct stat st;
  std::string path = Text(request, "file_tmp");
  if (!request->IsUploadedFile(path) || stat(path.c_str(), &st) != 0) {
    response->SetError(4700);
    return;
  }
  Json::Value data = ProcessFacts();
  data["size"] = static_cast<Json::Int64>(st.st_size);
  response->SetSuccess(data);
}

// Sends the file at `path`. With `swap_in`, that file is renamed over
// `path` once `path` is open: another file taking the checked one's place
// between the check and the answer.
void Download(VELD::APIRequest* request, VELD::APIResponse* response) {
  const std::string path = Text(request, "path");
  veldtest::FileHolder fp(fopen(path.c_str(), "rb"));
  const std::string swapIn = Text(request, "swap_in");
  if (!fp || (!swapIn.empty() && rename(swapIn.c_str(), path.c_str()) != 0)) {
    response->SetError(4700);
    return;
  }
  VELD::APIDownload download;
  response->SetEnableOutput(false);
  download.SetHeader("content-disposition", "attachment; filename=debug.dat");
  if (download.Output(fp.get(), true) == -1) response->SetError(4701);
}

// Changes effective ids and the working directory, keeps the worker busy
// for `hold_ms`, and returns without undoing either.
void ChangeIdentity(VELD::APIRequest* request, VELD::APIResponse* response) {
  int holdMs = request->GetAndCheckInt("hold_ms", 0, nullptr).Get(0);
  if (chdir("/tmp") != 0 || setegid(65534) != 0 || seteuid(65534) != 0) {
    response->SetError(4700);
    return;
  }
  usleep(static_cast<useconds_t>(holdMs) * 1000);
  response->SetSuccess(ProcessFacts());
}

// Answers at once; the background process writes `marker` after `sleep_ms`.
// With an uploaded `file`, it works as the form does: the file is renamed
// beside itself first and the background process removes it when done.
void ForkBackground(VELD::APIRequest* request, VELD::APIResponse* response) {
  std::string marker = Text(request, "marker");
  int sleepMs = request->GetAndCheckInt("sleep_ms", 0, nullptr).Get(0);
  std::string stored = Text(request, "file_tmp");
  std::string placed = stored.substr(0, stored.rfind('/') + 1) + "placed.bin";
  if (!stored.empty() &&
      (!request->IsUploadedFile(stored) || rename(stored.c_str(), placed.c_str()) != 0)) {
    placed.clear();
  }
  pid_t pid = VLIBCProcFork();
  if (pid == 0) {
    usleep(static_cast<useconds_t>(sleepMs) * 1000);
    if (!stored.empty()) unlink(placed.c_str());
    veldtest::FileHolder(fopen(marker.c_str(), "w"));  // an empty marker file
    return;                                            // the framework ends the background process
  }
  if (pid < 0) {
    response->SetError(4702);
    return;
  }
  Json::Value data(Json::objectValue);
  data["background_pid"] = pid;
  response->SetSuccess(data);
}

void Throws(VELD::APIRequest*, VELD::APIResponse*) { throw std::runtime_error("handler fault"); }

void AnswersTwice(VELD::APIRequest*, VELD::APIResponse* response) {
  Json::Value first(Json::objectValue);
  first["answer"] = "first";
  response->SetSuccess(first);
  response->SetError(4700);
}

// ---- a collect-style polling task ----------------------------------------
// Answers running, waits for the file named by `go`, answers finished.
void TwoStepTask(VELD::APIRequest* request, VELD::APIResponse* response, void*) {
  Json::Value running(Json::objectValue);
  running["finished"] = false;
  response->SetSuccess(running);
  std::string go = Text(request, "go");
  while (!go.empty() && access(go.c_str(), F_OK) != 0) usleep(20000);
  Json::Value done(Json::objectValue);
  done["finished"] = true;
  done["path"] = "/tmp/@tmp/SupportFormAttach1.zip";
  done["task_pid"] = getpid();
  response->SetSuccess(done);
}

void CrashingTask(VELD::APIRequest*, VELD::APIResponse* response, void*) {
  Json::Value running(Json::objectValue);
  running["finished"] = false;
  response->SetSuccess(running);
  raise(SIGKILL);
}

void StartTask(VELD::APIRequest* request, VELD::APIResponse* response, VELD::PollingTaskFunc fn) {
  VELD::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetRemoveParam(true);
  polling.SetPrefixAttr("testpolling");
  polling.Start(response, fn, nullptr);
}
void Start(VELD::APIRequest* request, VELD::APIResponse* response) {
  StartTask(request, response, TwoStepTask);
}
void StartCrashing(VELD::APIRequest* request, VELD::APIResponse* response) {
  StartTask(request, response, CrashingTask);
}

void Status(VELD::APIRequest* request, VELD::APIResponse* response) {
  VELD::APIPolling polling(request);
  Json::Value record;
  if (!polling.Status(Text(request, "task_id"), record)) {
    response->SetError(117, Json::Value(polling.GetError()));
    return;
  }
  response->SetSuccess(record);
}

void Stop(VELD::APIRequest* request, VELD::APIResponse* response) {
  VELD::APIPolling polling(request);
  if (polling.Stop(Text(request, "task_id"), true) != 0) {
    response->SetError(117, Json::Value(polling.GetError()));
    return;
  }
  response->SetSuccess();
}

struct Row {
  const char* api;
  int version;
  const char* method;
  void (*handler)(VELD::APIRequest*, VELD::APIResponse*);
};

const Row kTable[] = {
    {"Test.Host", 1, "echo", Echo},
    {"Test.Host", 1, "contents", Contents},
    {"Test.Host", 1, "facts", Facts},
    {"Test.Host", 1, "upload_size", UploadSize},
    {"Test.Host", 1, "download", Download},
    {"Test.Host", 1, "change_identity", ChangeIdentity},
    {"Test.Host", 1, "fork", ForkBackground},
    {"Test.Host", 1, "throw", Throws},
    {"Test.Host", 1, "twice", AnswersTwice},
    {"Test.Polling", 1, "start", Start},
    {"Test.Polling", 1, "start_crashing", StartCrashing},
    {"Test.Polling", 1, "status", Status},
    {"Test.Polling", 1, "stop", Stop},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Row* GetAPITable(void) { return kTable; }
