// Reading a POST body of entry.cgi: multipart (text fields kept, file parts
// streamed into the request's upload directory) or form-encoded, always at
// the minimum body rate.
#ifndef VELD_HOST_REQUEST_BODY_H_
#define VELD_HOST_REQUEST_BODY_H_

#include <httplib.h>
#include <json/json.h>

#include "body_file.h"
#include "params.h"
#include "request_gate.h"
#include "uploads.h"

namespace veldhost {

// The *code of a body that fell below the minimum rate (answered 408).
constexpr int kBodyTooSlow = -1;

struct BodyReading {
  RawRequest* raw = nullptr;
  BodyPace* pace = nullptr;
  const FrontBodyFile* bodyFile = nullptr;  // the body lies in this file of the front's
  int code = 0;      // why reading stopped: a framework error code or kBodyTooSlow
  Json::Value data;  // with the code: what was refused, {FIELD: why} (null: nothing named)
};

// The most one text field of a request may hold.
constexpr size_t kMaxFieldBytes = 1 << 20;

// Only a caller whose login the head showed gets here, so an anonymous
// client cannot fill the disk. File part names the host keeps for itself
// (`*_tmp`, `api`, ...) are refused.
bool ReadMultipart(const httplib::ContentReader& reader, RequestUploads* uploads,
                   BodyReading* reading);
// A form-encoded (or empty) body.
bool ReadFormBody(const httplib::ContentReader& reader, BodyReading* reading);

}  // namespace veldhost

#endif  // VELD_HOST_REQUEST_BODY_H_
