#include "tree_names.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "mask_tree.h"

namespace veldmask {

namespace {

std::string Cause(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + strerror(err);
}

int ListNames(const std::string& dir, std::vector<std::string>& names, std::string& error) {
  errno = 0;
  names = veldos::EntryNames(dir);
  if (errno != 0) {
    error = Cause(dir, "cannot list", errno);
    return -1;
  }
  std::sort(names.begin(), names.end());
  return 0;
}

// `text` cut to at most `most` bytes, on a character's first byte.
std::string CutTo(std::string text, size_t most) {
  if (text.size() <= most) return text;
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Tokens can be longer than what they replace ("a@b.io" -> "mail-0001"):
// a masked name longer than a file name may be is cut, leaving room for
// "~N".
constexpr size_t kLongestMasked = NAME_MAX - 8;

std::string FitName(std::string name) {
  return name.size() <= NAME_MAX ? name : CutTo(std::move(name), kLongestMasked);
}

// `name` with "~N" before its suffixes: "user-01.log" -> "user-01~2.log";
// a name that would then be too long for a file name loses the end of its
// stem, never its "~N".
std::string Numbered(const std::string& name, unsigned n) {
  size_t dot = name.find('.', 1);
  if (dot == std::string::npos) dot = name.size();
  std::string mark = "~" + std::to_string(n), suffixes = name.substr(dot);
  size_t room = NAME_MAX - std::min<size_t>(NAME_MAX - 1, mark.size() + suffixes.size());
  return CutTo(CutTo(name.substr(0, dot), room) + mark + suffixes, NAME_MAX);
}

// The masked names of one folder's entries, apart from each other.
std::vector<std::string> FolderNames(const std::vector<std::string>& names,
                                     const TextMasker& masker, TokenCache& tokens,
                                     ItemCounts& counts) {
  std::vector<std::string> masked;
  for (const std::string& name : names) {
    masked.push_back(FitName(masker.MaskName(name, tokens, counts)));
  }
  std::set<std::string> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    if (masked[i] == names[i]) taken.insert(names[i]);  // unchanged names keep theirs
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (masked[i] == names[i]) continue;
    std::string candidate = masked[i];
    for (unsigned n = 2; taken.count(candidate); ++n) candidate = Numbered(masked[i], n);
    taken.insert(candidate);
    masked[i] = candidate;
  }
  return masked;
}

// A link's target with each component masked, as the entries it may point
// at are.
int MaskLinkTarget(const std::string& path, const TextMasker& masker, TokenCache& tokens,
                   ItemCounts& counts, std::string& error) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) {
    error = Cause(path, "cannot read the link", errno);
    return -1;
  }
  std::string target(buf.data(), static_cast<size_t>(n));
  std::string masked = MaskPath(target, masker, tokens, counts);
  if (masked == target) return 0;
  // The masked link is made beside the old one under a name no entry has,
  // then put in its place.
  for (unsigned attempt = 0;; ++attempt) {
    std::string fresh = path + ".masked-link-" + std::to_string(attempt);
    if (symlink(masked.c_str(), fresh.c_str()) != 0) {
      if (errno == EEXIST) continue;
      error = Cause(path, "cannot mask the link", errno);
      return -1;
    }
    if (rename(fresh.c_str(), path.c_str()) == 0) return 0;
    error = Cause(path, "cannot mask the link", errno);
    unlink(fresh.c_str());
    return -1;
  }
}

// Renames `name` in `dir` to a name of its own that no entry has (a
// collector may have made any name); 0 with its path in `aside`, or -1
// with errno.
int MoveAside(const std::string& dir, const std::string& name, size_t index, std::string& aside) {
  for (unsigned attempt = 0;; ++attempt) {
    aside = dir + "/.veld-renaming-" + std::to_string(index) + "-" + std::to_string(attempt);
    if (renameat2(AT_FDCWD, (dir + "/" + name).c_str(), AT_FDCWD, aside.c_str(),
                  RENAME_NOREPLACE) == 0) {
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
}

int RenameFolder(const std::string& dir, const std::string& origRel, const std::string& maskedRel,
                 const TextMasker& masker, TokenCache& tokens, ItemCounts& counts, TreeNames& names,
                 std::string& error) {
  std::vector<std::string> originals;
  if (ListNames(dir, originals, error) < 0) return -1;
  std::vector<std::string> masked = FolderNames(originals, masker, tokens, counts);
  // First every changed entry to a name of its own, then to its masked
  // name: a masked name may be what another entry is still called.
  std::vector<std::string> aside(originals.size());
  for (size_t i = 0; i < originals.size(); ++i) {
    if (masked[i] == originals[i]) continue;
    if (MoveAside(dir, originals[i], i, aside[i]) < 0) {
      error = Cause(dir + "/" + originals[i], "cannot rename", errno);
      return -1;
    }
  }
  for (size_t i = 0; i < originals.size(); ++i) {
    std::string path = dir + "/" + masked[i];
    if (!aside[i].empty() &&
        renameat2(AT_FDCWD, aside[i].c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      error = Cause(dir + "/" + originals[i], "cannot rename", errno);
      return -1;
    }
    std::string childOrig = origRel.empty() ? originals[i] : origRel + "/" + originals[i];
    std::string childMasked = maskedRel.empty() ? masked[i] : maskedRel + "/" + masked[i];
    names[childOrig] = childMasked;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      error = Cause(path, "cannot stat", errno);
      return -1;
    }
    if (S_ISLNK(st.st_mode) && MaskLinkTarget(path, masker, tokens, counts, error) < 0) return -1;
    if (S_ISDIR(st.st_mode) &&
        RenameFolder(path, childOrig, childMasked, masker, tokens, counts, names, error) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

int MaskTreeNames(const std::string& dir, const TextMasker& masker, TokenCache& tokens,
                  ItemCounts& counts, TreeNames& names, std::string& error) {
  names.clear();
  return RenameFolder(dir, "", "", masker, tokens, counts, names, error);
}

}  // namespace veldmask
