/*
 * Leaves log collection, its status and polling unanswered by real work: each handler ignores the
 * request and passes its response to AnswerNotBuilt.
 */
#include "SupportForm.h"
#include "not_built.h"

void SupportFormCollectLog(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
void SupportFormCollectLogStatus(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
void SupportFormPolling(VELD::APIRequest*, VELD::APIResponse* response) { AnswerNotBuilt(response); }
