// PostSupportForm and its helpers.
//
// The multipart request is built with libcurl's form interface
// (curl_formadd, CURLOPT_HTTPPOST, curl_formfree), which libcurl 7.56+
// marks deprecated in favour of curl_mime. The support server has only ever
// been spoken to with that form's exact wire layout, so the calls stay, and
// this one file silences the deprecation warnings.
#define CURL_DISABLE_DEPRECATION 1

#include "form/support_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <veld/account.h>
#include <veld/os/curl_handles.h>
#include <veld/webapi.h>

#include <memory>

#include "form/account_url.h"
#include "form/form_names.h"
#include "form/form_settings.h"
#include "form/json_text.h"
#include "form/secret_text.h"
#include "form/server_answer.h"
#include "module/SupportForm.h"
#include "module/log_text.h"
#include "module/outcomes/failure_cause.h"
#include "module/outcomes/service_probe.h"
#include "module/sf_log.h"

namespace supportform::form {
namespace {

const size_t kFormKeyLength = 16;
const size_t kTokenLength = 16;

// Owns one send's answer buffer.
class AnswerBuffer {
 public:
  // The pointer starts null so that the destructor and Text() also work when init_string was not
  // run or its malloc failed.
  AnswerBuffer() : s_{nullptr, 0} {}
  ~AnswerBuffer() { free(s_.ptr); }
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;
  mystring* get() { return &s_; }
  // Forgets what an earlier, failed attempt received.
  void Clear() {
    // The block is kept and only rewound. Without this, the partial answer of a failed attempt
    // would stand in front of the next one's.
    s_.len = 0;
    if (s_.ptr) s_.ptr[0] = '\0';
  }
  std::string Text() const { return s_.ptr ? std::string(s_.ptr) : std::string(); }

 private:
  mystring s_;
};

// A multipart form under construction; false from Add* when libcurl refused.
class MultipartForm {
 public:
  MultipartForm() = default;
  // libcurl reads the form during the transfer, so this object must outlive curl_easy_perform.
  // Freeing a null form does nothing.
  ~MultipartForm() { curl_formfree(first_); }
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  bool AddFile(const char* name, const std::string& path) {
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name, CURLFORM_FILE, path.c_str(),
                        CURLFORM_END) == CURL_FORMADD_OK;
  }
  // `entries` holds one CURLFORM_FILE entry per path and the end marker.
  bool AddFiles(const char* name, curl_forms* entries) {
    // All paths go into one curl_formadd call, which makes them several files of one field rather
    // than one field per file.
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name, CURLFORM_ARRAY, entries,
                        CURLFORM_END) == CURL_FORMADD_OK;
  }
  bool AddField(const std::string& name, const std::string& value) {
    // Lengths given, so that a value holding a NUL byte is sent whole.
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_NAMELENGTH,
                        static_cast<long>(name.size()), CURLFORM_COPYCONTENTS, value.c_str(),
                        CURLFORM_CONTENTSLENGTH, static_cast<long>(value.size()),
                        CURLFORM_END) == CURL_FORMADD_OK;
  }
  curl_httppost* get() const { return first_; }

 private:
  // curl_formadd updates both pointers on each call to append a part; both must be null before the
  // first one.
  curl_httppost* first_ = nullptr;
  curl_httppost* last_ = nullptr;
};

Json::Value NotConfiguredDetails(const char* what) {
  Json::Value details(Json::objectValue);
  details["what"] = what;
  return details;
}

// The range 0x21 to 0x7e leaves out the blank (0x20), control bytes and DEL. A 15-character key
// with a trailing blank has the right length but is still turned down.
bool ValidFormKey(const std::string& key) {
  if (key.size() != kFormKeyLength) return false;
  for (unsigned char c : key)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// The form constant, or "" after logging why there is none.
std::string FormKeyOrLog() {
  // A valid key is never empty, so the caller needs only an emptiness test to tell failure from
  // success.
  std::string key;
  if (ReadFormSetting(kFormConstantKey, key) < 0) {
    SF_LOG("no %s in %s: the support request cannot be signed", kFormConstantKey,
           kModuleSettingsFile);
    outcomes::NoteCause("not_configured", NotConfiguredDetails("form_key"));
    return "";
  }
  if (!ValidFormKey(key)) {
    SF_LOG("%s in %s must be %zu visible ASCII characters (no blanks)", kFormConstantKey,
           kModuleSettingsFile, kFormKeyLength);
    outcomes::NoteCause("not_configured", NotConfiguredDetails("form_key"));
    return "";
  }
  return key;
}

// Sets "timestamp", "token" and "attachment_oversized" on the parameters.
void SignRequest(Json::Value& params, const std::string& formKey) {
  // One clock reading feeds both the "timestamp" field and the token; two readings could fall in
  // different seconds and make them disagree.
  unsigned long long now = static_cast<unsigned long long>(time(nullptr));
  params["timestamp"] = Json::UInt64(now);
  char timeText[32];
  snprintf(timeText, sizeof(timeText), "%llu", now);
  // operator[] adds a null member when the client sent no user name.
  Json::Value& user = params["my_qv_username"];
  std::string userText = user.isNull() ? "" : VELD::WebAPIUtil::ValueToText(user);
  params["token"] = SupportFormToken(userText, timeText, formKey);
  params["attachment_oversized"] = 0;
}

void SetTransferOptions(CURL* curl, const std::string& url, AnswerBuffer& answer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 2 the certificate must also match the host name in the URL, not just be signed by a known
  // authority.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writefunc);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer.get());
  // Keeps libcurl from using signals for timeouts, as these would affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // No limit on the total time is set, so a large upload may take long as long as it moves. It is
  // aborted once it stays below this rate for kLowSpeedTimeSeconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
}

// Fills the multipart form; false (logged) when libcurl refused a part.
bool BuildMultipart(MultipartForm& form, const Json::Value& params, const std::string& bundlePath,
                    std::vector<curl_forms>& fileEntries) {
  if (!bundlePath.empty() && !form.AddFile("file", bundlePath)) {
    SF_LOG("curl_formadd %s fail", "file");
    return false;
  }
  // The end marker is always in the list, so a size of 1 means there are no attachments.
  if (fileEntries.size() > 1 && !form.AddFiles("attachments[]", fileEntries.data())) {
    SF_LOG("curl_formadd %s fail", "attachments[]");
    return false;
  }
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!form.AddField(it.name(), VELD::WebAPIUtil::ValueToText(*it))) {
      SF_LOG("curl_formadd %s fail", LogSafeText(it.name()).c_str());
      return false;
    }
  }
  return true;
}

// Up to 1 + kSendRetries attempts one second apart; true once one completes.
bool PerformWithRetries(CURL* curl, AnswerBuffer& answer) {
  // If kSendRetries were 2, the attempts would run with retry at 2, 1 and 0, three in all. The
  // cause is noted only after the last one fails.
  for (int retry = kSendRetries;; --retry) {
    answer.Clear();
    CURLcode rc = curl_easy_perform(curl);
    // An HTTP error status also ends in CURLE_OK here, since CURLOPT_FAILONERROR is not set. Such
    // an answer is not retried but goes on to JudgeServerAnswer.
    if (rc == CURLE_OK) return true;
    SF_LOG("curl_easy_perform() failed: %s (%d) retry:%d\n", curl_easy_strerror(rc),
           static_cast<int>(rc), retry);
    if (retry == 0) {
      outcomes::NoteCause("connection", outcomes::TransferCause(rc));
      return false;
    }
    sleep(1);
  }
}

}  // namespace

std::string SupportFormToken(const std::string& user, const std::string& timeText,
                             const std::string& formKey) {
  // The last hash takes the hex texts of the first two, not their raw digests: 32 + 32 characters
  // plus the 16 of a valid form key make 80. Of its 32 hex digits the first 16 are the token.
  std::string userHex, timeHex, tokenHex;
  GetMD5Hex(user, userHex);
  GetMD5Hex(timeText, timeHex);
  GetMD5Hex(userHex + timeHex + formKey, tokenHex);
  return tokenHex.substr(0, kTokenLength);
}

}  // namespace supportform::form

// Allocates one byte for the terminator, so that an answer without any data is still a valid empty
// string. It overwrites ptr without freeing it, so run it only on a struct that holds no block.
int init_string(struct mystring* s) {
  s->len = 0;
  s->ptr = static_cast<char*>(malloc(1));
  if (s->ptr == nullptr) {
    fputs("malloc() failed\n", stderr);
    return -1;
  }
  s->ptr[0] = '\0';
  return 0;
}

size_t writefunc(char* ptr, size_t size, size_t nmemb, void* userdata) {
  mystring* s = static_cast<mystring*>(userdata);
  size_t n = size * nmemb;
  // Keeps len + n + 1 within 32 bits. With len at 4294967290, 4 more bytes still fit and 5 are
  // refused. Returning 0 for a non-empty chunk makes libcurl fail the transfer, which
  // PerformWithRetries then treats like any other failed attempt.
  if (n > UINT32_MAX - 1 - s->len) {
    fputs("realloc() failed\n", stderr);
    return 0;
  }
  // The result goes into its own variable because a failed realloc leaves the old block allocated;
  // s must keep pointing to it so that its owner can free it.
  char* grown = static_cast<char*>(realloc(s->ptr, s->len + n + 1));
  if (grown == nullptr) {
    fputs("realloc() failed\n", stderr);
    return 0;
  }
  s->ptr = grown;
  memcpy(s->ptr + s->len, ptr, n);
  s->len += static_cast<uint32_t>(n);
  // The terminator is not counted in len, so the next chunk overwrites it.
  s->ptr[s->len] = '\0';
  return n;
}

void GetMD5Hex(const std::string& text, std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives an empty `out` rather than hex made from unset bytes.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) size = 0;
  char hex[2 * EVP_MAX_MD_SIZE + 1] = {0};
  // Each call writes two digits and a NUL, and the next pair overwrites that NUL; the buffer's
  // extra byte holds the last one.
  for (unsigned int i = 0; i < size; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  out = hex;
}

// Signs the parameters, sends them and returns JudgeServerAnswer's verdict. `params` is changed in
// place, so the caller's object keeps the added members. When it fails before an answer arrives,
// `message` is left as it was.
int PostSupportForm(Json::Value& params, const std::string& bundlePath,
                    const std::vector<std::string>& attachments, std::string& message) {
  using namespace supportform::form;  // this file's helpers and the form's names
  if (!params.isObject()) params = Json::Value(Json::objectValue);
  std::string formKey = FormKeyOrLog();
  if (formKey.empty()) return -1;
  SignRequest(params, formKey);
  std::string password = MemberText(params, "my_qv_password");

  std::vector<curl_forms> fileEntries;
  for (const std::string& path : attachments)
    fileEntries.push_back(curl_forms{CURLFORM_FILE, path.c_str()});
  fileEntries.push_back(curl_forms{CURLFORM_END, nullptr});
  AnswerBuffer answer;
  if (init_string(answer.get()) < 0) return -1;

  std::string baseUrl = GetAccountServerUrl();
  if (baseUrl.empty()) {
    SF_LOG("no support server: neither base_url in %s nor %s in %s", VELD_ACCOUNT_CONF,
           kDefaultAccountUrlKey, supportform::kModuleSettingsFile);
    supportform::outcomes::NoteCause("not_configured", NotConfiguredDetails("server"));
    return -1;
  }
  // Declared before the handle, so that the handle is cleaned up first.
  std::string body;
  veldos::CurlSlist headers;
  MultipartForm form;
  veldos::CurlHandle curl(curl_easy_init());
  if (!curl) {
    SF_LOG("curl_easy_init fail");
    return -1;
  }
  std::string url = baseUrl + kSupportCreatePath;
  SetTransferOptions(curl.get(), url, answer);

  if (bundlePath.empty() && attachments.empty()) {
    VELD::WebAPIUtil::JsonObjTostrPair(params, body, true, false);
    // libcurl does not copy this body, so `body` must stay alive and unchanged through all
    // attempts.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    // An empty Expect header keeps libcurl from waiting for "100 Continue".
    headers.reset(curl_slist_append(nullptr, "Expect:"));
    if (!headers || !BuildMultipart(form, params, bundlePath, fileEntries)) return -1;
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPPOST, form.get());
  }
  if (!PerformWithRetries(curl.get(), answer)) return -1;
  // Stays 0, meaning unknown, if libcurl has no status to give.
  long httpStatus = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
  return JudgeServerAnswer(answer.Text(), password, message, httpStatus);
}
