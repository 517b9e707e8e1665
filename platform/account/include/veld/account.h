// libveldaccount: the vendor account service.
//
// The account server's base URL is the key `base_url` of
// "/etc/veld/account.conf" (for example base_url="https://account.example").
// VELDPaymentHTTPSAuth posts the account's credentials over HTTPS (no other
// protocol, no redirects) to BASE "/api/account/auth" as form fields
// username, password, lang (percent-encoded), with certificate and host
// verification on, a connect limit of 10 s and a whole-transfer limit of
// 30 s. The password goes nowhere else: never into the error description,
// never into a log line.
#ifndef VELD_ACCOUNT_H_
#define VELD_ACCOUNT_H_

#define VELD_ACCOUNT_CONF "/etc/veld/account.conf"
#define VELD_ACCOUNT_AUTH_PATH "/api/account/auth"

extern "C" {

typedef struct _tag_libmyqv_veld_response_ {
  // On success the JSON text of the account service's reply; on failure an
  // error description. Cut to the buffer, always NUL-terminated.
  char szResponse[65536];
  long httpStatus;  // 0 when no answer came
} VELD_MYQV_RESPONSE;

typedef struct _tag_libmyqv_server_config_ {
  char szBaseUrl[4096];  // NUL-terminated
} VELD_MYQV_SERVER_CONFIG;

// Negative when the check could not be made (bad arguments, no server
// configured, transfer failed); otherwise 0 with the reply text (whatever
// the HTTP status) in `response`. A reply longer than the buffer is cut.
int VELDPaymentHTTPSAuth(const char* username, const char* password, const char* lang,
                         struct _tag_libmyqv_veld_response_* response);
// Negative when the base URL is not configured (file or key absent, or the
// value empty); otherwise 0 and the URL. On failure `config` is unchanged.
int VELDMYQVServerConfigGet(VELD_MYQV_SERVER_CONFIG* config);

}  // extern "C"

#endif  // VELD_ACCOUNT_H_
