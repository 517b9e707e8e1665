/*
 * Stores nothing itself: the response goes to AnswerNotBuilt, the request unread.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormServiceSet(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
