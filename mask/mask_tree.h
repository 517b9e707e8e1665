// Masks every text file below a directory in place, on several threads.
#ifndef VELD_MASK_MASK_TREE_H_
#define VELD_MASK_MASK_TREE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "item_kind.h"
#include "text_masker.h"
#include "token_table.h"

namespace veldmask {

// What happened to one entry of the tree.
struct FileReport {
  std::string path;  // relative to the masked directory
  // `path` with each component masked (TextMasker::MaskName): what a masked
  // bundle shows instead of `path`.
  std::string maskedPath;
  uint64_t size = 0;  // after masking
  bool masked = false;
  // Why an entry was left as it is: "binary" (a NUL byte near its start),
  // "link" (a symbolic link, stored as a link and never followed) or
  // "special" (device, FIFO, socket). Empty for masked files.
  std::string skipped;
  // Not in the masked bundle: a file that could not be masked, left out
  // unless the caller asked for such files unmasked.
  bool leftOut = false;
  ItemCounts counts{};
};

struct TreeReport {
  std::vector<FileReport> files;  // sorted by path
  ItemCounts totals{};
};

// Rewrites each regular text file below `dir` with `masker`'s replacements
// and `tokens`' tokens; a changed file is replaced through a temporary file
// beside it and keeps its mode, owner and times. A gzip-compressed text file
// is masked inside and compressed again. Binary files (also compressed
// ones, and gzip data that does not unpack), links and special files are
// left alone and reported as not masked.
//
// `threads` 0 means one per online processor. Returns 0 with `report`
// filled; -1 at the first file that cannot be listed, read or rewritten,
// with `error` naming the path and the cause (files done before it stay
// masked, the others may not be).
// `path` ("txo/10.20.30.40.log") with each '/'-separated component masked
// by TextMasker::MaskName.
std::string MaskPath(std::string_view path, const TextMasker& masker, Tokens& tokens,
                     ItemCounts& counts);

int MaskTree(const std::string& dir, const TextMasker& masker, TokenTable& tokens, unsigned threads,
             TreeReport& report, std::string& error);

}  // namespace veldmask

#endif  // VELD_MASK_MASK_TREE_H_
