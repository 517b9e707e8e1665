/*
 * Asks two services over HTTPS whether they answer, and turns libcurl error codes into JSON cause
 * objects. ProbeServices settles both base URLs first, then runs Probe for each and joins the
 * results in one object. In Probe an empty base URL ends in a "not_configured" cause without
 * touching the network, while a failed transfer that brought no HTTP status gets its cause from
 * TransferCause.
 */
#include "module/outcomes/service_probe.h"

#include <curl/curl.h>
#include <string.h>
#include <veld/account.h>
#include <veld/os/curl_handles.h>
#include <veld/sys.h>

#include <thread>

#include "module/frame/shared_names.h"
#include "module/outcomes/outcome_names.h"

namespace supportform::outcomes {
namespace {

// Claims every byte as handled: a smaller result would make libcurl abort the transfer with a
// write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Covers only codes that name TLS itself. A handshake that runs into the time limit ends as
// CURLE_OPERATION_TIMEDOUT and so counts as not TLS.
bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

Json::Value NotConfigured(const char* what) {
  Json::Value cause(Json::objectValue);
  cause["kind"] = "not_configured";
  cause["what"] = what;
  return cause;
}

Json::Value Probe(const std::string& baseUrl, const char* path) {
  Json::Value probe(Json::objectValue);
  probe["url"] = baseUrl.empty() ? "" : baseUrl + path;
  probe["answers"] = false;
  probe["http_status"] = 0;
  probe["cause"] = Json::Value();
  if (baseUrl.empty()) {
    probe["cause"] = NotConfigured("server");
    return probe;
  }
  veldos::CurlHandle curl(curl_easy_init());
  if (!curl) {
    probe["cause"] = TransferCause(CURLE_FAILED_INIT);
    return probe;
  }
  std::string url = probe["url"].asString();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  // Keeps libcurl from using signals for its timeouts, which are process-wide and would not suit
  // two probes running in threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, kProbeConnectMillis);
  // This limit includes the connection phase: a connection that took 2500 ms leaves 1500 ms for
  // the answer.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kProbeTotalMillis);
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  probe["http_status"] = static_cast<Json::Int>(status);
  // An answer whose body was cut by the time limit still answered.
  if (rc == CURLE_OK || status > 0) {
    probe["answers"] = true;
  } else {
    probe["cause"] = TransferCause(rc);
  }
  return probe;
}

std::string AccountServiceBaseUrl() {
  VELD_MYQV_SERVER_CONFIG config;
  memset(&config, 0, sizeof(config));
  if (VELDMYQVServerConfigGet(&config) < 0) return "";
  // Ends the text within the array even if the library filled it to the last byte.
  config.szBaseUrl[sizeof(config.szBaseUrl) - 1] = '\0';
  return config.szBaseUrl;
}

}  // namespace

int ReadModuleSetting(const char* key, std::string& out) {
  char value[1024] = {0};
  if (VLIBCFileGetKeyValue(kModuleSettingsFile, key, value, sizeof(value), 0) <= 0 ||
      value[0] == '\0')
    return -1;
  out = value;
  return 0;
}

std::string SupportServerBaseUrl() {
  std::string url = AccountServiceBaseUrl();
  // The result can be ignored, since a failed read leaves url empty, which callers take as not
  // configured.
  if (url.empty()) ReadModuleSetting(kDefaultAccountUrlKey, url);
  return url;
}

Json::Value ProbeServices() {
  Json::Value support, account;
  std::string supportBase = SupportServerBaseUrl();
  std::string accountBase = AccountServiceBaseUrl();
  // The lambda holds references to locals, and each thread writes only its own result, so no lock
  // is needed. The join must come before account is read and before the function returns.
  std::thread probeAccount([&] { account = Probe(accountBase, VELD_ACCOUNT_AUTH_PATH); });
  support = Probe(supportBase, kSupportCreatePath);
  probeAccount.join();
  Json::Value services(Json::objectValue);
  services["support_server"] = support;
  services["account_service"] = account;
  return services;
}

Json::Value TransferCause(int code) {
  CURLcode rc = static_cast<CURLcode>(code);
  Json::Value cause(Json::objectValue);
  cause["kind"] = "connection";
  cause["tls"] = IsTlsFailure(rc);
  cause["detail"] = curl_easy_strerror(rc);
  return cause;
}

}  // namespace supportform::outcomes
