#include "multipart_scan.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <regex>

namespace veldhost {
namespace {

const size_t kMaxPartHeaderLine = 8192;  // as the HTTP library allows

const size_t kScanWindow = 16 << 20;

const char* Find(const char* from, const char* end, const std::string& needle) {
  if (from >= end) return end;
  const void* at = memmem(from, static_cast<size_t>(end - from), needle.data(), needle.size());
  return at != nullptr ? static_cast<const char*>(at) : end;
}

// Hands on a part's content from `from` up to the first `delimiter` a
// window at a time, each as soon as it is known to hold no delimiter (so a
// caller can store the start of a large file while the rest is searched);
// each window is told to `ahead` first. Returns where the delimiter begins,
// or null when there is none or `onContent` said no.
const char* HandOnContent(const char* from, const char* end, const std::string& delimiter,
                          const httplib::ContentReceiver& onContent, const ScanAhead& ahead) {
  const char* handed = from;
  for (const char* window = from;;) {
    size_t length = std::min(static_cast<size_t>(end - window), kScanWindow);
    if (ahead) ahead(window, length);
    const char* found = Find(window, window + length, delimiter);
    if (found != window + length) {
      return onContent(handed, static_cast<size_t>(found - handed)) ? found : nullptr;
    }
    if (window + length == end) return nullptr;
    // The window's last bytes may begin a delimiter that ends in the next.
    const char* clear = window + length - std::min(length, delimiter.size() - 1);
    if (clear > handed && !onContent(handed, static_cast<size_t>(clear - handed))) return nullptr;
    handed = std::max(handed, clear);
    window = clear;
  }
}

bool StartsWith(const char* at, const char* end, const char* text) {
  size_t n = strlen(text);
  return static_cast<size_t>(end - at) >= n && memcmp(at, text, n) == 0;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One line of a part's head into `part`; a line that is neither the
// part's type nor its form-data disposition is passed over.
void ReadPartHeader(const std::string& line, httplib::MultipartFormData* part) {
  static const std::regex disposition(
      R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
      std::regex_constants::icase);
  static const char kContentType[] = "content-type:";
  if (strncasecmp(line.c_str(), kContentType, sizeof(kContentType) - 1) == 0) {
    part->content_type = Trimmed(line.substr(sizeof(kContentType) - 1));
    return;
  }
  std::smatch match;
  if (!std::regex_match(line, match, disposition)) return;
  part->name = match[1];
  part->filename = match[2];
}

}  // namespace

bool MultipartBoundary(const std::string& contentType, std::string* boundary) {
  size_t at = contentType.find("boundary=");
  if (at == std::string::npos) return false;
  *boundary = contentType.substr(at + 9);
  if (boundary->size() >= 2 && boundary->front() == '"' && boundary->back() == '"') {
    *boundary = boundary->substr(1, boundary->size() - 2);
  }
  return !boundary->empty();
}

bool ScanMultipart(const char* body, size_t size, const std::string& boundary,
                   const httplib::MultipartContentHeader& onPart,
                   const httplib::ContentReceiver& onContent, const ScanAhead& ahead) {
  const char* end = body + size;
  const std::string opening = "--" + boundary + "\r\n";
  const std::string delimiter = "\r\n--" + boundary;
  // Whatever comes before the first boundary is skipped.
  const char* at = Find(body, end, opening);
  if (at == end) return false;
  at += opening.size();
  for (;;) {
    httplib::MultipartFormData part;
    for (;;) {  // the part's head, up to its empty line
      const char* lineEnd = Find(at, end, "\r\n");
      if (static_cast<size_t>(lineEnd - at) > kMaxPartHeaderLine || lineEnd == end) return false;
      if (lineEnd == at) break;
      ReadPartHeader(std::string(at, lineEnd), &part);
      at = lineEnd + 2;
    }
    at += 2;
    if (!onPart(part)) return false;
    const char* contentEnd = HandOnContent(at, end, delimiter, onContent, ahead);
    if (contentEnd == nullptr) return false;
    at = contentEnd + delimiter.size();
    if (StartsWith(at, end, "\r\n")) {
      at += 2;
    } else {
      // The closing boundary; what follows it is not read.
      return StartsWith(at, end, "--\r\n");
    }
  }
}

}  // namespace veldhost
