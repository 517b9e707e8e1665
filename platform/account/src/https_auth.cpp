// VELDPaymentHTTPSAuth: checks a vendor account with the account server.
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <veld/account.h>
#include <veld/os/curl_handles.h>
#include <veld/sys.h>

#include <memory>
#include <string>

namespace {

// Sends one form POST and leaves either the server's reply or a failure text in the caller's
// response. The base URL is looked up first, then AppendField builds the escaped body, and curl
// runs the blocking transfer. CollectReply writes each chunk straight into szResponse through a
// ReplyBuffer, so reply and failure text share that buffer.
const long kConnectTimeoutSeconds = 10;
const long kTransferTimeoutSeconds = 30;

using veldos::CurlHandle;
using veldos::CurlText;

// Fills the fixed reply buffer; bytes past its end are dropped, not an error,
// so that the caller still gets the (cut) reply.
struct ReplyBuffer {
  char* data;
  size_t capacity;  // including the NUL
  size_t length;
};

// Called by curl once per chunk. With capacity 65536 and length 65530, room is 5: of a 20-byte
// chunk 5 bytes are stored, yet 20 is returned, because curl aborts the transfer when the callback
// reports fewer bytes than it was given.
size_t CollectReply(char* data, size_t size, size_t count, void* userdata) {
  ReplyBuffer* reply = static_cast<ReplyBuffer*>(userdata);
  size_t n = size * count;
  size_t room = reply->capacity - 1 - reply->length;
  size_t take = n < room ? n : room;
  memcpy(reply->data + reply->length, data, take);
  reply->length += take;
  reply->data[reply->length] = '\0';
  return n;
}

void Describe(VELD_MYQV_RESPONSE* response, const char* text) {
  snprintf(response->szResponse, sizeof(response->szResponse), "%s", text);
}

// name=escaped(value); false when curl cannot escape it.
bool AppendField(CURL* curl, std::string& body, const char* name, const char* value) {
  // Escaping keeps a value from splitting the form: "a&b" goes out as "a%26b".
  CurlText escaped(curl_easy_escape(curl, value, static_cast<int>(strlen(value))));
  if (!escaped) return false;
  if (!body.empty()) body += '&';
  body += name;
  body += '=';
  body += escaped.get();
  return true;
}

}  // namespace

extern "C" int VELDPaymentHTTPSAuth(const char* username, const char* password, const char* lang,
                                    struct _tag_libmyqv_veld_response_* response) {
  if (response == nullptr) {
    VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, __FILE__, __LINE__);
    return -1;
  }
  // Cleared before the other checks, so each later return leaves a terminated text and a status of
  // 0 unless an answer came.
  response->szResponse[0] = '\0';
  response->httpStatus = 0;
  if (username == nullptr || password == nullptr || lang == nullptr) {
    Describe(response, "account check: missing user name, password or language");
    VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, __FILE__, __LINE__);
    return -1;
  }
  VELD_MYQV_SERVER_CONFIG config;
  memset(&config, 0, sizeof(config));
  if (VELDMYQVServerConfigGet(&config) < 0) {
    Describe(response, "account check: no base_url in " VELD_ACCOUNT_CONF);
    return -1;
  }
  std::string url = std::string(config.szBaseUrl) + VELD_ACCOUNT_AUTH_PATH;

  CurlHandle curl(curl_easy_init());
  if (!curl) {
    Describe(response, "account check: curl_easy_init failed");
    VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  std::string body;
  if (!AppendField(curl.get(), body, "username", username) ||
      !AppendField(curl.get(), body, "password", password) ||
      !AppendField(curl.get(), body, "lang", lang)) {
    Describe(response, "account check: cannot encode the form");
    VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  ReplyBuffer reply = {response->szResponse, sizeof(response->szResponse), 0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  // curl keeps this pointer without copying the bytes, so body must stay alive and unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectReply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(c);
  // An HTTP error status is not a failure here: a 404 still gives CURLE_OK, and the caller finds
  // it in httpStatus. A transfer that breaks off midway may have left part of a reply, which the
  // description overwrites.
  if (rc != CURLE_OK) {
    // The description names the URL and curl's reason; the form (and with it
    // the password) never goes into it.
    snprintf(response->szResponse, sizeof(response->szResponse),
             "account check: POST %s failed: %s (%d)", url.c_str(), curl_easy_strerror(rc),
             static_cast<int>(rc));
    VLIBCErrSetOn(VLIBC_ERR_HTTPS, url.c_str(), 0, __FILE__, __LINE__);
    return -1;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->httpStatus);
  return 0;
}
