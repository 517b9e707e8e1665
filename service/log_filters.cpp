/*
 * Passes the response straight to AnswerNotBuilt and leaves the request unread.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormServiceSetLogGen(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
