/*
 * Reads a request body into a RawRequest, either as multipart, with file parts stored on disk, or
 * as form-encoded text. The HTTP reader drives both by calling lambdas with pieces of the body,
 * and a lambda stops it by returning false. The reason for a stop goes into reading->code, with
 * the bad-parameter code filled in when a failed read left none. Fields and files taken before a
 * failure remain in the RawRequest.
 */
#include "request_body.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "form_text.h"
#include "internal.h"
#include "veld/webapi.h"

namespace veldhost {
namespace {

const size_t kUploadBufferBytes = 256 * 1024;

// write may take fewer bytes than asked: if 60 of 100 go out, the loop comes round for the other
// 40. A length of 0 succeeds without a write.
bool WriteAll(int fd, const char* data, size_t length, int* code) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      syslog(LOG_ERR, "veld-webapid: cannot write an upload: %m");
      *code = VELD::WEBAPI_ERR_UNKNOWN;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// False, with kBodyTooSlow as the reason, once the body has fallen below
// the minimum rate.
bool KeepsPace(BodyReading* reading, size_t bytes) {
  if (reading->pace->Take(bytes)) return true;
  reading->code = kBodyTooSlow;
  return false;
}

}  // namespace

bool ReadMultipart(const httplib::ContentReader& reader, RequestUploads* uploads,
                   BodyReading* reading) {
  RawRequest* raw = reading->raw;
  int* code = &reading->code;
  std::string name;
  std::string value;
  bool inFile = false;
  // Declared before the copier, so on an early return the copier is destroyed first, while the
  // descriptor it was given is still open.
  veldwebapi::UniqueFd file;
  std::vector<char> pending;  // file bytes not yet written: fewer, larger writes
  // One allocation is enough: `pending` never grows beyond this size, and clear() keeps the
  // capacity.
  pending.reserve(kUploadBufferBytes);
  // The file's bytes that lie in the front's body file, copied from it
  // while the body is searched on; they come before any pending bytes.
  std::unique_ptr<RangeCopier> copier;
  auto writePending = [&]() -> bool {
    bool ok = WriteAll(file.Get(), pending.data(), pending.size(), code);
    pending.clear();
    return ok;
  };
  auto flush = [&]() -> bool {
    if (copier) {
      bool copied = copier->Finish();
      // Dropped on success and failure alike, because it holds this part's descriptor and the next
      // file needs a copier of its own.
      copier.reset();
      if (!copied) {
        syslog(LOG_ERR, "veld-webapid: cannot write an upload: %m");
        *code = VELD::WEBAPI_ERR_UNKNOWN;
        return false;
      }
    }
    return writePending();
  };
  // No callback marks the end of a part, so this runs when the next head arrives and once more
  // after the read. A text field is added only here, when its value is complete; one without a
  // name is dropped.
  auto finishPart = [&]() -> bool {
    bool ok = true;
    if (inFile) {
      ok = flush() && close(file.Release()) == 0;
    } else if (!name.empty()) {
      ok = raw->Add(name, value);
      if (!ok) *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
    }
    name.clear();
    value.clear();
    inFile = false;
    return ok;
  };
  bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        // Zero bytes are credited for a head, yet the pace is still tested, so parts without
        // content do not escape it.
        if (!KeepsPace(reading, 0)) return false;
        if (!finishPart()) return false;
        name = part.name;
        if (part.filename.empty()) return true;
        // A second file under the same name is refused, since storedPaths has room for one path
        // per name.
        if (name.empty() || IsHostOwnName(name) || raw->storedPaths.count(name) != 0) {
          *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
          return false;
        }
        std::string path;
        file.Reset(uploads->CreateFile(&path));
        if (file.Get() < 0) {
          syslog(LOG_ERR, "veld-webapid: cannot store an upload in %s: %m",
                 uploads->Root().c_str());
          *code = VELD::WEBAPI_ERR_UNKNOWN;
          return false;
        }
        inFile = true;
        raw->storedPaths[name] = path;
        raw->fileNames[name] = part.filename;
        return true;
      },
      [&](const char* data, size_t length) {
        if (!KeepsPace(reading, length)) return false;
        if (!inFile) {
          if (value.size() + length > kMaxFieldBytes) {
            // Named, so that a caller knows which field to shorten.
            *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
            reading->data[name]["max_bytes"] = static_cast<Json::UInt64>(kMaxFieldBytes);
            return false;
          }
          value.append(data, length);
          return true;
        }
        // Without a body file the offset is -1, which sends the bytes through the buffer below.
        off_t inBodyFile = reading->bodyFile ? reading->bodyFile->OffsetOf(data) : -1;
        if (inBodyFile >= 0) {
          if (!pending.empty() && !writePending()) return false;
          if (!copier) copier.reset(new RangeCopier(reading->bodyFile->Fd(), file.Get()));
          copier->Add(inBodyFile, length);
          return true;
        }
        // With 200 KiB pending, a piece of 100 KiB would pass 256 KiB, so the 200 are written
        // first and the 100 start the buffer afresh.
        if (pending.size() + length > kUploadBufferBytes && !flush()) return false;
        // A piece this large gains nothing from buffering. One of exactly 256 KiB with nothing
        // pending gets past the test above, so flush must still finish a running copier here
        // before the direct write.
        if (length >= kUploadBufferBytes)
          return flush() && WriteAll(file.Get(), data, length, code);
        pending.insert(pending.end(), data, data + length);
        return true;
      });
  if (!read) {
    if (*code == 0) *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
    return false;
  }
  return finishPart();
}

bool ReadFormBody(const httplib::ContentReader& reader, BodyReading* reading) {
  RawRequest* raw = reading->raw;
  int* code = &reading->code;
  std::string body;
  bool read = reader([&](const char* data, size_t length) {
    if (!KeepsPace(reading, length)) return false;
    // Sets no code itself; the bad-parameter code is filled in after the read, whereas a slow body
    // keeps its own.
    if (body.size() + length > kMaxFormBytes) return false;
    body.append(data, length);
    return true;
  });
  if (!read) {
    if (*code == 0) *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
    return false;
  }
  // Decoding waits for the whole body because a name or an escape may be split between two pieces.
  // Add can still refuse here, for instance a short body with more than 1000 fields.
  for (const auto& param : DecodeFormText(body)) {
    if (!raw->Add(param.first, param.second)) {
      *code = VELD::WEBAPI_ERR_BAD_PARAMETER;
      return false;
    }
  }
  return true;
}

}  // namespace veldhost
