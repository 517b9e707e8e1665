// The names of a masked tree: every file and folder below it renamed to its
// masked name, so that an archive made of the tree shows no original in its
// entry names.
#ifndef VELD_MASK_TREE_NAMES_H_
#define VELD_MASK_TREE_NAMES_H_

#include <map>
#include <string>

#include "item_kind.h"
#include "text_masker.h"
#include "token_table.h"

namespace veldmask {

// Each entry's relative path ("txo/Alice Private/2251VXD07A31.txt") and the
// relative path it has after the renaming ("txo/share-01/serial-01.txt"),
// for every file and folder below the tree.
using TreeNames = std::map<std::string, std::string>;

// Renames every entry below `dir`, folder by folder, to the name
// TextMasker::MaskName gives it with `tokens` (the tokens of the tree's
// text). Two entries of one folder whose names mask alike ("ALICE.log" and
// "alice.log", or a file already named like a token) stay apart: the later
// one, in the order of the original names, gets "~2" (then "~3", ...)
// before its suffixes, and a name that needs no masking keeps its own. A
// masked name too long for a file name is cut (a numbered one in its stem,
// before the "~N").
// Symbolic links are renamed, never followed; their targets are masked the
// same way, component by component. 0 with `names` filled, or -1 with
// `error` naming the path and the cause.
int MaskTreeNames(const std::string& dir, const TextMasker& masker, TokenCache& tokens,
                  ItemCounts& counts, TreeNames& names, std::string& error);

}  // namespace veldmask

#endif  // VELD_MASK_TREE_NAMES_H_
