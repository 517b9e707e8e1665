// The support server client: one HTTPS POST of a support request to
// GetAccountServerUrl() + kSupportCreatePath (form_names.h) and the server's
// verdict.
//
// Transfer limits (none would let a hung server hold the sending process
// forever): connecting may take kConnectTimeoutSeconds; an attempt is given
// up when fewer than kLowSpeedLimitBytes bytes per second move for
// kLowSpeedTimeSeconds (uploading or waiting for the answer), so a slow but
// moving 1 GiB upload still goes through. Only HTTPS is spoken, with
// certificate and host verification on.
#ifndef SF_SUPPORT_CLIENT_H_
#define SF_SUPPORT_CLIENT_H_

#include <json/json.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace supportform::form {

const long kConnectTimeoutSeconds = 30;
const long kLowSpeedLimitBytes = 1;
const long kLowSpeedTimeSeconds = 120;
const int kSendRetries = 5;  // attempts after the first one, one second apart

// The request token: the first 16 characters of the MD5 hex of
// MD5hex(user) + MD5hex(timeText) + formKey.
std::string SupportFormToken(const std::string& user, const std::string& timeText,
                             const std::string& formKey);

}  // namespace supportform::form

// The growable buffer that receives the server's answer. `ptr` is owned
// (malloc/realloc/free) and always holds `len` bytes and a NUL.
struct mystring {
  char* ptr;
  uint32_t len;
};

// Sets len 0 and ptr to a fresh one-byte NUL text. On allocation failure
// writes "malloc() failed\n" to standard error and returns -1 (ptr null);
// else 0.
int init_string(struct mystring* s);

// libcurl write callback; `userdata` is the send's mystring. Appends the
// size * nmemb bytes and returns that number. When the buffer cannot grow it
// writes "realloc() failed\n" to standard error and returns 0, which makes
// libcurl abort the transfer (a failed attempt); the buffer stays valid.
size_t writefunc(char* ptr, size_t size, size_t nmemb, void* userdata);

// The MD5 digest of `text`'s bytes as 32 lowercase hexadecimal characters.
void GetMD5Hex(const std::string& text, std::string& out);

// Sends one support request. `params` (an object) gets "timestamp", "token",
// "attachment_oversized" 0 and, when absent, a null "my_qv_username"; every
// member is sent as a field. `bundlePath` (may be "") goes as part "file",
// `attachments` (may be empty) as part "attachments[]"; without either the
// fields go form-encoded. Returns 0 when the server answered JSON with
// "success" true (message = its "message", "" when none); -1 otherwise, with
// message = the i18n key for the server's "code" ("" when unknown), or
// unchanged when there was no code, no answer, no form_key or no URL.
int PostSupportForm(Json::Value& params, const std::string& bundlePath,
                    const std::vector<std::string>& attachments, std::string& message);

#endif  // SF_SUPPORT_CLIENT_H_
