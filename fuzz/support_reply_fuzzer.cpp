// The support server's answer as the client receives and judges it: the
// bytes arrive in pieces through the transfer's write callback, are judged
// as JSON, and are logged with the account password redacted and control
// bytes escaped. Success only for an object whose "success" is true; a
// failure's message is left alone or becomes a key of the error-code map;
// no redacted text holds the password; no logged text holds a control byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "form/secret_text.h"
#include "form/server_answer.h"
#include "form/support_client.h"
#include "fuzz_check.h"
#include "module/SupportForm.h"

using supportform::form::JudgeServerAnswer;
using supportform::form::kMaxLoggedServerText;
using supportform::form::LoggableServerText;
using supportform::form::RedactSecret;

namespace {

bool IsErrorMapKey(const std::string& message) {
  for (int i = 0; i == 0 || gErrorCodeMap[i].code != -1; ++i)
    if (message == gErrorCodeMap[i].szKey) return true;
  return false;
}

bool IsSuccessAnswer(const std::string& text) {
  Json::Value answer;
  try {
    if (!Json::Reader().parse(text, answer)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return answer.isObject() && answer["success"].isBool() && answer["success"].asBool();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string password = in.ConsumeRandomLengthString(32);
  mystring received;
  FUZZ_CHECK(init_string(&received) == 0);
  std::string sent;
  while (in.remaining_bytes() > 0) {
    std::string piece = in.ConsumeRandomLengthString(512);
    sent += piece;
    FUZZ_CHECK(writefunc(&piece[0], 1, piece.size(), &received) == piece.size());
  }
  FUZZ_CHECK(received.len == sent.size());
  FUZZ_CHECK(memcmp(received.ptr, sent.data(), sent.size()) == 0);
  FUZZ_CHECK(received.ptr[received.len] == '\0');
  const std::string text(received.ptr);  // up to the first NUL, as the client reads it
  free(received.ptr);

  std::string message = "unchanged";
  const int result = JudgeServerAnswer(text, password, message);
  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK((result == 0) == IsSuccessAnswer(text));
  if (result == -1 && message != "unchanged") FUZZ_CHECK(IsErrorMapKey(message));

  const std::string logged = LoggableServerText(text, password);
  FUZZ_CHECK(logged.size() <= kMaxLoggedServerText + 32);
  for (unsigned char c : logged) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  // The redaction mark is made of '*': a password holding one may reappear
  // inside it.
  if (!password.empty() && password.find('*') == std::string::npos)
    FUZZ_CHECK(RedactSecret(text, password).find(password) == std::string::npos);
  return 0;
}
