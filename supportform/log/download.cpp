/*
 * Sends a finished archive to the client as a download. VerifyLogPath resolves and checks the
 * requested path, OpenRegularFile opens the resolved one, and ServeArchive streams it. Failures
 * before the output starts are logged and answered with SF_ERR_FAILED; a failed output is only
 * logged.
 */
#include "log/download.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fd.h>

#include <exception>

#include "log/archives/archive_name.h"
#include "log/archives/bundle_files.h"
#include "log/archives/request_text.h"
#include "module/SupportForm.h"
#include "module/frame/handler_frame.h"
#include "module/frame/stream_owners.h"
#include "module/log_text.h"
#include "module/sf_log.h"

namespace supportform::logs {
namespace {

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO or a device from
// blocking the request; anything but a regular file is refused (errno set).
FileHolder OpenRegularFile(const char* path) {
  veldos::UniqueFd fd(
      veldos::CurrentEnv().OpenAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.Valid()) return FileHolder();
  struct stat st;
  memset(&st, 0, sizeof(st));
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory opens without error for reading, so it is caught here as EISDIR, while a FIFO
    // gives EINVAL. If fstat itself fails, the zeroed mode also leads to EINVAL.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return FileHolder();
  }
  // Only the open needed O_NONBLOCK; the flag is cleared so that the stream's reads block as
  // usual.
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  FileHolder fp(fdopen(fd.Get(), "rb"));
  // fdopen takes over the descriptor only on success. Without the release both owners would close
  // it; after a failed fdopen, `fd` still closes it.
  if (fp) fd.Release();
  return fp;
}

void ServeArchive(VELD::APIRequest* request, VELD::APIResponse* response) {
  VELD::APIDownload download;
  std::string path = RequestText(request, "path");
  std::optional<std::string> resolved = VerifyLogPath(path);
  if (!resolved) {
    SF_LOG("fail to verify the path: %s", LogSafeText(path).c_str());
    response->SetError(SF_ERR_FAILED);
    return;
  }
  // Opens the name that passed the checks, not the request's text, which may reach it through
  // links or "..".
  FileHolder fp = OpenRegularFile(resolved->c_str());
  if (!fp) {
    SF_LOG("fail to open %s [%m]", LogSafeText(*resolved).c_str());
    response->SetError(SF_ERR_FAILED);
    return;
  }
  // The file's bytes are the reply from here on, so the response's own output is switched off
  // first.
  response->SetEnableOutput(false);
  download.SetHeader("content-disposition", "attachment; filename=debug.dat");
  if (download.Output(fp.get(), true) == -1) {
    SF_LOG("Failed to upload debug.dat: [%s]", LogSafeText(*resolved).c_str());
  }
}

}  // namespace
}  // namespace supportform::logs

using namespace supportform::logs;
using supportform::AnswerErrorIfUnanswered;
using supportform::LogSafeText;
using supportform::RunHandlerFrame;

// The checks run on the resolved path, so links and ".." are gone before the name is matched.
// realpath also fails for an empty path or a missing file, which ends here with nothing returned.
std::optional<std::string> VerifyLogPath(const std::string& path) {
  char resolved[4096] = {0};
  static_assert(sizeof(resolved) >= PATH_MAX, "realpath needs PATH_MAX bytes");
  if (!realpath(path.c_str(), resolved)) {
    SF_LOG("fail to get real path: %s, [%m]", LogSafeText(path).c_str());
    return std::nullopt;
  }
  if (!IsServableArchive(resolved)) {
    SF_LOG("fail to match the file patterm, path: %s", LogSafeText(resolved).c_str());
    return std::nullopt;
  }
  std::string foreign = ForeignOwnership(resolved);
  // An empty text means no objection to the owner; otherwise it holds the reason, which is logged.
  if (!foreign.empty()) {
    SF_LOG("refuse %s: not the device's own (%s)", LogSafeText(resolved).c_str(),
           LogSafeText(foreign).c_str());
    return std::nullopt;
  }
  return std::string(resolved);
}

void SupportFormDownloadLog(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunHandlerFrame([&] { ServeArchive(request, response); },
                  [&](const char* what) {
                    SF_LOG("download failed: %s", what);
                    AnswerErrorIfUnanswered(*response, SF_ERR_FAILED);
                  });
}
