/*
 * Ignores the download request and passes the response to AnswerNotBuilt.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormDownloadLog(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
