// A multipart file part "file" ("zeros.bin") of any number of zero bytes,
// made while libcurl sends it, so that uploads of any size need no file and
// no memory. Header only, for the host tests and the host benchmark; the
// includer links libcurl.
#ifndef VELDTEST_ZERO_FILE_PART_H_
#define VELDTEST_ZERO_FILE_PART_H_

#include <curl/curl.h>
#include <string.h>

namespace veldtest {

// The bytes still to send; lives until the transfer ends.
struct Zeros {
  unsigned long long left;
};

inline size_t ReadZeros(char* buffer, size_t size, size_t count, void* user) {
  Zeros* zeros = static_cast<Zeros*>(user);
  size_t n = size * count;
  if (n > zeros->left) n = static_cast<size_t>(zeros->left);
  memset(buffer, 0, n);
  zeros->left -= n;
  return n;
}

// Adds the part to `mime`; it sends zeros->left zero bytes.
inline void AddZeroFilePart(curl_mime* mime, Zeros* zeros) {
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "file");
  curl_mime_filename(file, "zeros.bin");
  curl_mime_data_cb(file, static_cast<curl_off_t>(zeros->left), ReadZeros, nullptr, nullptr, zeros);
}

}  // namespace veldtest

#endif  // VELDTEST_ZERO_FILE_PART_H_
