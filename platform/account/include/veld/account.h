// libveldaccount: the vendor account service.
//
// The account server's base URL is the key `base_url` of
// "/etc/veld/account.conf". VELDPaymentHTTPSAuth posts the account's
// credentials over HTTPS to BASE "/api/account/auth" (form fields username,
// password, lang) with certificate verification on, a connect limit of 10 s
// and a whole-transfer limit of 30 s.
#ifndef VELD_ACCOUNT_H_
#define VELD_ACCOUNT_H_

#define VELD_ACCOUNT_CONF "/etc/veld/account.conf"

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

// Negative when the check could not be made (no server configured, transfer
// failed); otherwise 0 with the reply text in `response`.
int VELDPaymentHTTPSAuth(const char* username, const char* password, const char* lang,
                         struct _tag_libmyqv_veld_response_* response);
// Negative when the base URL is not configured; otherwise 0 and the URL.
int VELDMYQVServerConfigGet(VELD_MYQV_SERVER_CONFIG* config);

}  // extern "C"

#endif  // VELD_ACCOUNT_H_
