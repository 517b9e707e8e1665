/*
 * Gives each call AnswerNotBuilt's reply; nothing in the request matters.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormServiceGet(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
