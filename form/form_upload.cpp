/*
 * Leaves the whole answer to AnswerNotBuilt and ignores the request.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormUpload(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
