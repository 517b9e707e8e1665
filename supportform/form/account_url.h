// The base URL of the vendor account service, which also serves the
// support form's create endpoint.
#ifndef SF_ACCOUNT_URL_H_
#define SF_ACCOUNT_URL_H_

#include <string>

// The account library's configured base URL (VELDMYQVServerConfigGet); when
// it has none, the module setting default_account_url (form_names.h); when
// that is absent too, "" (the send then fails with a log line naming both
// settings). Never fails.
std::string GetAccountServerUrl();

#endif  // SF_ACCOUNT_URL_H_
