// libveldwebapi: the web-API framework that handlers are written against.
//
// A request carries its parameters as one JSON object plus the context the
// host learned about the caller (user, groups, UI language, stored uploads).
// A response collects exactly one answer. Polling tasks run a function in a
// process of their own and keep their answer in a task record on disk.
// Downloads stream an open file to the client through the current download
// sink, which the host (or a test) installs.
//
// Where the framework keeps its state: the state directory, default
// "/run/veld-webapid" (VELD::SetStateDir changes it; the host passes its
// --state option). Below it: "tasks/" (polling task records), "keys/" (access
// keys granted by VELD.API.Auth.Key), "uploads/" (the host's upload area).
#ifndef VELD_WEBAPI_H_
#define VELD_WEBAPI_H_

#include <json/json.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VELD {

// ---- framework settings ------------------------------------------------
void SetStateDir(const std::string& dir);
const std::string& GetStateDir();

// ---- errors the framework answers itself (documented in the README) -----
enum FrameworkError {
  WEBAPI_ERR_UNKNOWN = 100,          // internal error of the framework
  WEBAPI_ERR_NO_API = 102,           // unknown API
  WEBAPI_ERR_NO_METHOD = 103,        // unknown method of a known API
  WEBAPI_ERR_BAD_VERSION = 104,      // API known, version not served
  WEBAPI_ERR_NO_LOGIN = 105,         // no session, token or valid tid
  WEBAPI_ERR_FORBIDDEN = 106,        // the caller may not call this
  WEBAPI_ERR_BAD_PARAMETER = 120,    // malformed request or parameter
  WEBAPI_ERR_NOT_IMPLEMENTED = 130,  // handler exists, feature not built
};

// ---- requests ----------------------------------------------------------
class APIRequest;
class APIResponse;

// A parameter validator: true when the value is acceptable.
typedef bool (*ParamValidator)(const Json::Value& value);

// One parameter read through GetAndCheck*: Get(default) gives the value when
// it was present and valid (of the requested type and accepted by the
// validator), else the default.
template <typename T>
class APIParameter {
 public:
  APIParameter() : valid_(false), value_() {}
  APIParameter(bool valid, const T& value) : valid_(valid), value_(value) {}
  bool IsValid() const { return valid_; }
  const T& Get(const T& dflt) const { return valid_ ? value_ : dflt; }

 private:
  bool valid_;
  T value_;
};

// What the host knows about the caller of one request.
struct RequestContext {
  std::string user = "admin";
  std::vector<std::string> groups = {"administrators", "admin"};
  std::string language = "enu";  // raw; GetUILanguage validates it
  std::string api, method;       // the routed API and method
  int version = 1;
  // Paths at which the host stored this request's uploaded files.
  std::vector<std::string> uploadedFiles;
};

class APIRequest {
 public:
  APIRequest();
  APIRequest(const Json::Value& params, const RequestContext& context);
  // `texts` holds the client's exact text of each parameter whose value is
  // not a JSON string (the host keeps "1.50" as written beside its 1.5).
  APIRequest(const Json::Value& params, const RequestContext& context, const Json::Value& texts);

  // The parameter `name`, or `dflt` when absent; "" gives every parameter as
  // one object.
  Json::Value GetParam(const std::string& name, const Json::Value& dflt) const;
  bool HasParam(const std::string& name) const;
  // The parameter `name` as text: a JSON string's own text; a null as "";
  // any other value as the client wrote it when that is known, else as a
  // form field carries it (WebAPIUtil::ValueToText). "" when absent.
  std::string GetParamText(const std::string& name) const;
  // Every parameter as such text, in one object: what forwarding the
  // parameters on sends, unchanged from what the client sent.
  Json::Value GetParamTexts() const;
  // necessity: 0 optional, 1 required (a missing required parameter is
  // invalid). Bool accepts JSON true/false; Int accepts JSON integers in int
  // range; Array accepts JSON arrays.
  APIParameter<bool> GetAndCheckBool(const std::string& name, int necessity,
                                     ParamValidator validator) const;
  APIParameter<int> GetAndCheckInt(const std::string& name, int necessity,
                                   ParamValidator validator) const;
  APIParameter<Json::Value> GetAndCheckArray(const std::string& name, int necessity,
                                             ParamValidator validator) const;
  // The caller's UI language: only codes of 2 to 8 lowercase letters, digits
  // or underscores ever come out; anything else gives "enu".
  std::string GetUILanguage() const;
  // True when `path` is a file the host stored as this request's upload;
  // that upload then counts as one the handler uses (ClaimedUploads).
  bool IsUploadedFile(const std::string& path) const;
  // The stored uploads (as RequestContext::uploadedFiles names them) that
  // IsUploadedFile confirmed: what a task started by the handler takes over.
  const std::vector<std::string>& ClaimedUploads() const { return claimedUploads_; }

  const RequestContext& Context() const { return context_; }
  const Json::Value& Params() const { return params_; }
  void RemoveParam(const std::string& name);  // used by polling (remove parameter)
  // True once a task started while this request's handler ran took over
  // the directories of the uploads the handler uses (the host then removes
  // nothing of them but the stored files the handler did not use). Set by
  // the task runner.
  bool UploadsTakenOver() const { return uploadsTakenOver_; }
  void MarkUploadsTakenOver() const { uploadsTakenOver_ = true; }

 private:
  mutable bool uploadsTakenOver_ = false;
  mutable std::vector<std::string> claimedUploads_;
  Json::Value params_;
  Json::Value texts_;  // exact client texts of non-string values
  RequestContext context_;
};

// ---- responses ---------------------------------------------------------
class APIResponse {
 public:
  APIResponse();
  virtual ~APIResponse();

  // A plain request response takes one answer; a second one is refused,
  // logged to syslog ("answered twice") and the first answer stands. A
  // polling task's response takes any number: each replaces the record.
  void SetSuccess(const Json::Value& data = Json::Value());
  void SetError(int code, const Json::Value& data = Json::Value());
  void SetEnableOutput(bool enable);
  // Publishes how far a running polling task has come (any JSON value, for
  // instance {"step": "system_logs"}) into the task's record, where
  // APIPolling::Status finds it as "progress". Meant for steps, not for a
  // counter ticking many times a second (each call that changes the value
  // rewrites the record); it never fails the task: on a plain request's
  // response, or when it cannot be stored, nothing happens.
  virtual void SetProgress(const Json::Value& progress);

  bool IsAnswered() const { return answered_; }
  bool IsSuccess() const { return success_; }
  int GetErrorCode() const { return errorCode_; }
  const Json::Value& GetData() const { return data_; }  // success data
  const Json::Value& GetErrorData() const { return errorData_; }
  bool IsOutputEnabled() const { return outputEnabled_; }
  int AnswerCount() const { return answerCount_; }
  // {"success": true, "data": D} or {"success": false, "error": {"code": N
  // [, "data": D]}}.
  Json::Value ToJson() const;

 protected:
  // Called after every accepted answer (polling responses write their record).
  virtual void OnAnswer() {}
  // True when this response accepts repeated answers.
  virtual bool AllowsReanswer() const { return false; }

 private:
  bool answered_ = false;
  bool success_ = false;
  int errorCode_ = 0;
  Json::Value data_;
  Json::Value errorData_;
  bool outputEnabled_ = true;
  int answerCount_ = 0;
};

// ---- downloads ---------------------------------------------------------
// Where a download goes: the host's HTTP response, or a test's recorder.
class DownloadSink {
 public:
  virtual ~DownloadSink() {}
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // Takes ownership of `fd` (already positioned at offset 0) and sends
  // `length` bytes of it as the answer body. False on failure (fd closed).
  virtual bool SendFile(int fd, unsigned long long length) = 0;
};
// Installs the sink for the requests this thread serves (null: none).
void SetCurrentDownloadSink(DownloadSink* sink);
DownloadSink* GetCurrentDownloadSink();

class APIDownload {
 public:
  APIDownload();
  void SetHeader(const std::string& name, const std::string& value);
  // Sends the open file's contents as the answer (streamed in chunks, with a
  // Content-Length). The caller keeps `fp` and closes it. 0 on success, -1
  // on failure (no sink, not a regular file, unreadable). `binary` is kept
  // for the caller's form and has no other effect.
  int Output(FILE* fp, bool binary);

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// ---- background tasks --------------------------------------------------
// Every piece of background work is a task: a process of its own, started
// by ForkTask alone (polling tasks, RunTask and the system library's
// VLIBCProcFork all come through it), with one record in the task store.
// The task process is detached (reparented at once, never the caller's
// zombie), leads a session of its own, has every signal at its default,
// reads and writes /dev/null on standard input and output and holds none of
// the caller's descriptors but standard error and those handed over. What
// it changes in its process (working directory, umask, environment,
// identity) stays there; the caller is never touched.

// Life stages of a task.
enum class TaskState { kStarted, kRunning, kEnded, kFailed, kStopped };
// "started", "running", "ended", "failed", "stopped".
const char* TaskStateName(TaskState state);
inline bool IsFinal(TaskState state) {
  return state == TaskState::kEnded || state == TaskState::kFailed || state == TaskState::kStopped;
}

// A task's record, as readers get it.
struct TaskRecord {
  std::string id;
  std::string group;  // who may read it through APIPolling ("" for none)
  std::string user;   // who started it
  TaskState state = TaskState::kStarted;
  pid_t pid = 0;            // the task process (0 until known)
  time_t started = 0;       // seconds since the epoch
  long long startedUs = 0;  // microseconds, orders tasks started in one second
  bool removeAttr = false;  // polling: drop the record once read ended
  Json::Value answer;       // the task's last answer ({"success": ...}) or null
  Json::Value progress;     // the latest SetProgress value, or null
  Json::Value params;       // polling: the request's stored parameters, or null
  // Paths the task took over: nothing but the task (and, after it ended,
  // the framework's expiry) removes them.
  std::vector<std::string> files;
};

// What a task is handed when it starts.
struct TaskHandover {
  std::string prefix = "task";  // its id is prefix + "_" + random hex
  std::string group;
  std::string user;
  bool removeAttr = false;
  Json::Value params;  // stored in the record when not null
  // Descriptors the task keeps open (at most veldos::kMaxKeptFds).
  std::vector<int> keepFds;
  // Files and directories the task takes over.
  std::vector<std::string> files;
  // With a handler running (APIRunner::Run): the task also takes over the
  // directories of the uploads the handler uses (APIRequest::ClaimedUploads),
  // with whatever the handler placed in them (APIRequest::UploadsTakenOver).
  bool takesRequestUploads = false;
};

// Starts a task: like fork(2), 0 in the task, the task's pid in the caller,
// -1 (errno set) when no record could be stored or no process started (then
// nothing of it is left). `id`, when given, receives the task's id: in the
// caller on success, and on failure when the record had been stored but
// the process could not be started ("" when the record failed).
pid_t ForkTask(const TaskHandover& handover, std::string* id = nullptr);
// ForkTask, then `work` in the task, which ends with status 0 when `work`
// returns or throws: it never comes back into the caller's code. The
// task's pid or -1 in the caller.
pid_t RunTask(const TaskHandover& handover, const std::function<void()>& work);
// True in a task process. The id of the task this process runs ("" outside).
bool InTask();
const std::string& CurrentTaskId();
// Marks the task of this process ended and ends the process (status 0).
[[noreturn]] void EndTask();

// Adds `path` to the files that the task this process runs owns (a file it
// made that must outlive it when it fails). False outside a task or when the
// record cannot be written.
bool TaskTakesOver(const std::string& path);
// Every path some stored task took over, whatever its state: the host's
// sweep leaves them to the tasks and to the expiry.
std::vector<std::string> FilesTakenOverByTasks();

// Reads a task's record without any group check (the framework's own and
// the host's use): false when absent (errno ENOENT) or unreadable. A task
// whose process is gone before it ended reads as failed.
bool ReadTask(const std::string& id, TaskRecord* record);

// ---- polling tasks -----------------------------------------------------
typedef void (*PollingTaskFunc)(APIRequest* request, APIResponse* response, void* data);

// Error numbers of APIPolling::GetError.
enum PollingError {
  POLLING_ERR_NONE = 0,
  POLLING_ERR_BAD_ID = 1,     // not a task id of this service
  POLLING_ERR_NOT_FOUND = 2,  // no such task
  POLLING_ERR_FORBIDDEN = 3,  // task of another group
  POLLING_ERR_START = 4,      // the task process could not be started
  POLLING_ERR_STORAGE = 5,    // the record could not be read or written
};

class APIPolling {
 public:
  APIPolling();
  explicit APIPolling(const APIRequest* request);

  void SetRequest(const APIRequest* request);
  void SetGroupAttr(const std::string& group);    // who may query the task
  void SetRemoveAttr(bool remove);                // drop the record once read finished
  void SetRemoveParam(bool remove);               // do not store the request's params
  void SetPrefixAttr(const std::string& prefix);  // task ids begin with it

  // Runs fn(request, taskResponse, data) in a process of its own and answers
  // `response` with success {"task_id": ID} (or an error of the framework).
  // Returns 0 on success, -1 on failure.
  int Start(APIResponse* response, PollingTaskFunc fn, void* data);
  // Fills `record` with {"success": bool, "data": D, "error": {"code": N}}:
  // the task's last answer. A task that has not answered yet reads as
  // success with data {"finished": false}; a task whose process died (or
  // returned without answering) reads as failed with error code 100.
  // "state" adds the task's life stage: "started", "running", "ended",
  // "failed" or "stopped"; "progress" the task's latest SetProgress value
  // (absent before the first); "user" who started it and "started" when
  // (seconds since the epoch). The caller's request must carry the task's group
  // (a polling object without a request is the framework's own and is not
  // checked). False on failure, see GetError.
  bool Status(const std::string& taskId, Json::Value& record);
  // The same task as a typed record (state, progress, answer), with the
  // same checks. False on failure, see GetError.
  bool Read(const std::string& taskId, TaskRecord* record);
  // The status record (as Status fills it) of a task record.
  static Json::Value StatusRecord(const TaskRecord& record);
  // Ends a running task and everything it started (every process of the
  // task's session, programs that run in a process group of their own
  // included) and marks it stopped; `remove` also deletes its record. 0 on
  // success, -1 on failure.
  int Stop(const std::string& taskId, bool remove);
  // Ids of the stored tasks whose id is `prefix` + "_" + ... and whose group
  // the caller's request carries, oldest first (any state).
  std::vector<std::string> List(const std::string& prefix);
  // The framework's own clean-up, without group checks: removes the records
  // of tasks that ended, failed or were stopped before `cutoff` (seconds
  // since the epoch), and the files each of them took over. Returns how
  // many records were removed.
  static int RemoveEndedBefore(time_t cutoff);
  // The id of the task this process runs; "" outside a task.
  static const std::string& CurrentTaskId();
  int GetError() const { return error_; }

  // True when `id` has the form of a task id (letters, digits, '_', '-').
  static bool IsValidTaskId(const std::string& id);

 private:
  // Reads a task's stored record after the id and group checks; sets
  // error_ and answers false when one fails.
  bool ReadChecked(const std::string& taskId, TaskRecord* stored);

  const APIRequest* request_ = nullptr;
  std::string group_ = "admin";
  bool removeAttr_ = false;
  bool removeParam_ = false;
  std::string prefix_ = "task";
  int error_ = POLLING_ERR_NONE;
};

// ---- in-process API calls ---------------------------------------------
typedef void (*APIHandler)(APIRequest* request, APIResponse* response);

class APIRunner {
 public:
  // Calls API `api` version `version` method `method` with `params` on behalf
  // of `user`, in this process, and stores its answer object ({"success":...})
  // in `reply`. 0 when the API answered (even with an error), -1 when no such
  // API/method/version is registered.
  static int Exec(Json::Value& reply, const char* api, int version, const char* method,
                  const Json::Value& params, const char* user);
  // Registers a handler for in-process calls (the host registers every
  // module row; the built-in VELD.API.Auth.Key is always there).
  static void Register(const std::string& api, int version, const std::string& method,
                       APIHandler handler);
  // The registered handler of api/version/method: 0 and *handler set, or
  // the FrameworkError that says what is missing (WEBAPI_ERR_NO_API,
  // WEBAPI_ERR_NO_METHOD, WEBAPI_ERR_BAD_VERSION).
  static int Find(const std::string& api, int version, const std::string& method,
                  APIHandler* handler);
  // Runs `handler`; an exception that escapes it is logged and, when the
  // response has no answer yet, answered WEBAPI_ERR_UNKNOWN.
  static void Run(APIHandler handler, APIRequest* request, APIResponse* response);
};

// ---- access keys (built-in API "VELD.API.Auth.Key", version 7) -----------
// grant: params {"allow_api": API, "allow_methods": [METHOD...]}; answers
// {"tid": KEY}. A key authorises exactly those methods of that API, for
// kAccessKeyLifetimeSeconds, for the user who was granted it.
constexpr int kAccessKeyLifetimeSeconds = 3600;
void AuthKeyGrant(APIRequest* request, APIResponse* response);
// True when `tid` is a live key that allows `api`/`method`; fills `user`.
bool AuthKeyAllows(const std::string& tid, const std::string& api, const std::string& method,
                   std::string* user);

// ---- form encoding -----------------------------------------------------
class WebAPIUtil {
 public:
  // Every member of `obj` as name=value joined by '&', in member order.
  // urlEncode: percent-encode names and values. jsonQuote: values as JSON
  // text (strings quoted) instead of their plain text (string unchanged,
  // number in decimal, null empty). Returns false when obj is no object.
  static bool JsonObjTostrPair(const Json::Value& obj, std::string& out, bool urlEncode,
                               bool jsonQuote);
  // The plain text of a JSON value as a form field carries it.
  static std::string ValueToText(const Json::Value& value);
  // Reads `text` as exactly one JSON value: no comments, nothing but
  // white space after it, no member named twice, no NaN or Infinity, at
  // most 100 levels deep. The reader for the system's own texts (records,
  // side files, history): what it wrote is read back as written, anything
  // else is refused. False, with *out unchanged, when the text is not that.
  static bool ParseStrictJson(const std::string& text, Json::Value* out);
};

}  // namespace VELD

#endif  // VELD_WEBAPI_H_
