// VeldConf: cached lookups in the device description and system settings.
#include <map>
#include <string>

#include "internal.h"

struct VeldConf::Impl {
  // Values found so far, per file; map nodes never move, so the texts
  // handed out stay valid while the reader lives.
  std::map<std::string, std::string> defaults;
  std::map<std::string, std::string> info;
};

namespace {

const char* CachedLookup(std::map<std::string, std::string>* cache, const char* file,
                         const char* key, const char* dflt) {
  if (key == nullptr) return dflt;
  auto it = cache->find(key);
  if (it != cache->end()) return it->second.c_str();
  std::string value;
  if (veldsys::LookupKey(file, key, &value) != veldsys::Lookup::kFound) return dflt;
  return cache->emplace(key, value).first->second.c_str();
}

}  // namespace

VeldConf::VeldConf() : impl_(new Impl) {}

VeldConf::~VeldConf() { delete impl_; }

const char* VeldConf::Def(const char* key, const char* dflt) {
  return CachedLookup(&impl_->defaults, VELD_DEFAULTS_INFO_CONF, key, dflt);
}

const char* VeldConf::Info(const char* key, const char* dflt) {
  return CachedLookup(&impl_->info, VELD_INFO_CONF, key, dflt);
}
