// Form "upload": the support request, sent at once or in the background.
#ifndef SF_FORM_UPLOAD_H_
#define SF_FORM_UPLOAD_H_

#include <string>

// Tells desktop user `user` the outcome of a background support request:
// runs the notifier (kNotifierProgram) with the user, "support_center:title"
// and `message`, or when that is empty "support_center:success_send_form"
// (success) / "support_center:error_system" (failure). A failed run is only
// logged.
void NotifyUploadResult(bool success, const std::string& user, const std::string& message);

#endif  // SF_FORM_UPLOAD_H_
