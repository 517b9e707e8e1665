/*
 * Answers through AnswerNotBuilt alone; the request is not read.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormGetParameter(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
