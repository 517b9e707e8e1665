/*
 * Reduces a request value to a bare file name and renames the stored upload to it.
 * PlaceUploadedFile joins the name unchecked, so it must come from AttachmentFileName and not be
 * "".
 */
#include "form/attachment.h"

#include <limits.h>
#include <stdio.h>
#include <veld/os/env.h>

#include <boost/filesystem/path.hpp>

#include "module/log_text.h"
#include "module/sf_log.h"

namespace supportform::form {

std::string AttachmentFileName(const Json::Value& attachFile) {
  if (!attachFile.isString()) return "";
  std::string name = attachFile.asString();
  size_t slash = name.find_last_of('/');
  // "a/b/" leaves an empty name here, which the next test turns down.
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
      name.find('\0') != std::string::npos)
    return "";
  return name;
}

std::string PlaceUploadedFile(const std::string& tmpPath, const std::string& name) {
  std::string target = boost::filesystem::path(tmpPath).parent_path().string() + "/" + name;
  // Rename replaces a file already at the target.
  if (veldos::CurrentEnv().Rename(tmpPath.c_str(), target.c_str()) != 0)
    SF_LOG("rename(%s, %s) fail %m", tmpPath.c_str(), LogSafeText(target).c_str());
  return target;
}

}  // namespace supportform::form
