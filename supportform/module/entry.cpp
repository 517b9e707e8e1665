/*
 * Binds each API name, version and method to its handler, and error codes to their message keys.
 * GetAPITable passes no length, so the closing row must stay last.
 */
#include "module/SupportForm.h"

extern "C" {

// Nine handlers and the end row make 10; a new row also changes the size declared in
// SupportForm.h.
const SUPPORTFORM_API_ROW gTable[10] = {
    {"VELD.Core.SupportForm.Service", 1, "get", SupportFormServiceGet},
    {"VELD.Core.SupportForm.Service", 1, "set", SupportFormServiceSet},
    {"VELD.Core.SupportForm.Service", 1, "set_log_gen", SupportFormServiceSetLogGen},
    {"VELD.Core.SupportForm.Form", 1, "get", SupportFormGetParameter},
    {"VELD.Core.SupportForm.Log", 1, "download", SupportFormDownloadLog},
    {"VELD.Core.SupportForm.Log", 1, "collect", SupportFormCollectLog},
    {"VELD.Core.SupportForm.Log", 1, "status", SupportFormCollectLogStatus},
    {"VELD.Core.SupportForm.Log", 1, "polling", SupportFormPolling},
    {"VELD.Core.SupportForm.Form", 1, "upload", SupportFormUpload},
    {nullptr, 0, nullptr, nullptr},
};

// The end row has code -1 here, since 0 is a real entry.
const SUPPORTFORM_ERROR_MAP_ROW gErrorCodeMap[3] = {
    {0, ""},
    {1, "support_center:error_attach_too_big"},
    {-1, nullptr},
};

const SUPPORTFORM_API_ROW* GetAPITable(void) { return gTable; }

}  // extern "C"
