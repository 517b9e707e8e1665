// The support centre module: its API table, error-code map and handlers.
//
// The web administration host loads libwebapi-SupportForm.so, calls
// GetAPITable and registers the rows up to the all-zero one. These symbols
// and the nine handlers are the module's only exported ones; everything else
// is built with hidden visibility.
#ifndef SUPPORTFORM_H_
#define SUPPORTFORM_H_

#include <veld/webapi.h>

#define SF_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef void (*SupportFormHandler)(VELD::APIRequest* request, VELD::APIResponse* response);

typedef struct _tag_api_table_row_ {
  const char* szAPI;
  int version;
  const char* szMethod;
  SupportFormHandler handler;
} SUPPORTFORM_API_ROW;

typedef struct _tag_error_code_map_row_ {
  int code;
  const char* szKey;
} SUPPORTFORM_ERROR_MAP_ROW;

SF_EXPORT extern const SUPPORTFORM_API_ROW gTable[10];
SF_EXPORT extern const SUPPORTFORM_ERROR_MAP_ROW gErrorCodeMap[3];
SF_EXPORT const SUPPORTFORM_API_ROW* GetAPITable(void);

}  // extern "C"

// Error codes the module answers.
enum SupportFormError {
  SF_ERR_FAILED = 4700,           // the operation failed; cause in syslog
  SF_ERR_ACCOUNT_CALL = 4701,     // the account check could not be made
  SF_ERR_ACCOUNT_REPLY = 4702,    // account reply not JSON / no background process
  SF_ERR_ACCOUNT_REFUSED = 4703,  // the account service refused the account
  SF_ERR_NO_TASK_ID = 114,        // status without task_id
  SF_ERR_INTERNAL = 117,          // polling service or support server failed
};

// The nine handlers (global functions with C++ linkage, exported).
SF_EXPORT void SupportFormServiceGet(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormServiceSet(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormServiceSetLogGen(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormGetParameter(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormDownloadLog(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormCollectLog(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormCollectLogStatus(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormPolling(VELD::APIRequest* request, VELD::APIResponse* response);
SF_EXPORT void SupportFormUpload(VELD::APIRequest* request, VELD::APIResponse* response);

#endif  // SUPPORTFORM_H_
