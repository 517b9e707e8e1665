// Temporary answer of a handler whose feature is not built yet.
#ifndef SF_NOT_BUILT_H_
#define SF_NOT_BUILT_H_
#include <veld/webapi.h>
inline void AnswerNotBuilt(VELD::APIResponse* response) {
  if (response) response->SetError(VELD::WEBAPI_ERR_NOT_IMPLEMENTED);
}
#endif
