// manifest: the manifest of one masked bundle given by "path" (each file,
// its size, whether it was masked and what was replaced how often; counts
// only, never an original), so that the page can show what goes out before
// the download. The path must be a bundle archive itself, as for delete.
#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "log/archives/bundle_files.h"

namespace supportbundles {

using supportform::logs::ReadManifestSidecar;

namespace {

void Manifest(VELD::APIRequest* request, VELD::APIResponse* response) {
  std::string path;
  if (!ReadArchiveParameter("manifest", request, response, &path)) return;
  Json::Value manifest = ReadManifestSidecar(path);
  if (manifest.isNull()) {
    response->SetError(SB_ERR_NOT_MASKED);
    return;
  }
  response->SetSuccess(manifest);
}

}  // namespace

void SupportBundleManifest(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("manifest", Manifest, request, response);
}

}  // namespace supportbundles
