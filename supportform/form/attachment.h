// Placing the file uploaded with a support request under its own name.
#ifndef SF_ATTACHMENT_H_
#define SF_ATTACHMENT_H_

#include <json/json.h>

#include <string>

namespace supportform::form {

// The name under which the upload is attached: the last path component of
// `attachFile` ("a/b/report.txt" gives "report.txt"). "" (no file) when
// `attachFile` is no string, or the component is empty, "." or "..", longer
// than NAME_MAX bytes or holds a NUL byte.
std::string AttachmentFileName(const Json::Value& attachFile);

// Renames the stored upload `tmpPath` to its directory + "/" + `name` and
// returns that target path. A failed rename is logged
// ("rename(%s, %s) fail %m") and the target is returned all the same.
std::string PlaceUploadedFile(const std::string& tmpPath, const std::string& name);

}  // namespace supportform::form

#endif  // SF_ATTACHMENT_H_
