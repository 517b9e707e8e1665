// Owners of libcurl's handles: an easy handle, a header list, a multipart
// body (mime) and a text curl allocated. Header only: users link libcurl
// themselves; the OS library does not.
#ifndef VELD_OS_CURL_HANDLES_H_
#define VELD_OS_CURL_HANDLES_H_

#include <curl/curl.h>

#include <memory>

namespace veldos {

struct CurlEasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

typedef std::unique_ptr<CURL, CurlEasyCleanup> CurlHandle;
typedef std::unique_ptr<curl_slist, CurlSlistFree> CurlSlist;
typedef std::unique_ptr<curl_mime, CurlMimeFree> CurlMime;
typedef std::unique_ptr<char, CurlTextFree> CurlText;

}  // namespace veldos

#endif  // VELD_OS_CURL_HANDLES_H_
