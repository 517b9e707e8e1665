/*
 * Form settings come from the same reader the outcomes module uses for module settings.
 */
#include "form/form_settings.h"

#include <veld/sys.h>

#include "module/frame/shared_names.h"
#include "module/outcomes/service_probe.h"

namespace supportform::form {

int ReadFormSetting(const char* key, std::string& out) {
  return outcomes::ReadModuleSetting(key, out);
}

}  // namespace supportform::form
