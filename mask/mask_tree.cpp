#include "mask_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>

#include <algorithm>
#include <memory>

#include "list_numbering.h"
#include "piece_masker.h"
#include "text_stream.h"
#include "thread_team.h"

namespace veldmask {

namespace {

std::string Cause(const std::string& path, const std::string& what) { return path + ": " + what; }

std::string Cause(const std::string& path, const char* what, int err) {
  return Cause(path, std::string(what) + ": " + strerror(err));
}

// The form that stores text byte for byte (see text_stream.h).
const char kPlainForm[] = "text";

// Text is read and masked in pieces of this size: what one thread holds.
constexpr size_t kPieceBytes = 256 << 10;
// Masked text held before a file's first item, at most.
constexpr size_t kHoldBytes = 1 << 20;
// Plain text files up to this size have their placeholder text held whole
// by the first pass (twice this, when it grows), to be written at their end.
constexpr size_t kWholeBytes = 2 << 20;

struct Entry {
  std::string path;          // absolute
  struct timespec times[2];  // access and modification, kept by the masked copy
  nlink_t links = 1;         // names of the file: one may be written over in place
  FileReport report;
  const TextForm* form = nullptr;
  // Plain text is read once: the first pass writes it with placeholders for
  // its items (ItemList), the second turns those into tokens in place.
  bool placeholders = false;
  bool escapedNuls = false;  // its placeholder text holds NULs of the original, doubled
  ItemList items;            // found by the first pass, numbered before the second
  ItemList names;            // the items of its path, numbered before its items
  std::string maskedName;    // its path in placeholder text (ItemList), until numbered
  std::vector<const std::string*> tokens;  // of `items`, by index, once numbered
  // Every token is as long as its placeholder: the second pass writes
  // just them, in place.
  bool exact = false;
};

// Lists every entry below `dir` (directories themselves are not entries).
int ListTree(const std::string& dir, const std::string& relative, std::vector<Entry>& entries,
             std::string& error) {
  veldos::UniqueDir stream = veldos::OpenDirectory(dir.c_str());
  if (!stream.Valid()) {
    error = Cause(dir, "cannot list", errno);
    return -1;
  }
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(stream.Get());
    if (!de) {
      if (errno == 0) return 0;
      error = Cause(dir, "cannot list", errno);
      return -1;
    }
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    std::string path = dir + "/" + de->d_name;
    std::string rel = relative.empty() ? de->d_name : relative + "/" + de->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      error = Cause(path, "cannot stat", errno);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (ListTree(path, rel, entries, error) < 0) return -1;
      continue;
    }
    Entry entry;
    entry.path = path;
    entry.times[0] = st.st_atim;
    entry.times[1] = st.st_mtim;
    entry.links = st.st_nlink;
    entry.report.path = rel;
    entry.report.size = static_cast<uint64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      entry.report.skipped = "link";
    } else if (!S_ISREG(st.st_mode)) {
      entry.report.skipped = "special";
    }
    entries.push_back(std::move(entry));
  }
}

veldos::UniqueFd OpenToRead(const std::string& path, std::string& error) {
  veldos::UniqueFd file(
      veldos::CurrentEnv().OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!file.Valid()) error = Cause(path, "cannot read", errno);
  return file;
}

// A thread's buffers, kept from file to file so that their pages are not
// mapped and cleared again for each one.
struct Buffers {
  std::unique_ptr<char[]> piece{new char[kPieceBytes]};
  std::string escaped;
  std::string masked;
  std::string held;
};

// Streams `entry`'s text from `source` through a PieceMasker; each masked
// stretch is appended to `out`, then `write` is called with the number of
// bytes read so far (and takes from `out` what it writes). 1 when it turned
// out to be no text, 0, or -1 with `error`.
template <typename Write>
int StreamText(Entry& entry, TextSource& source, const TextMasker& masker, Tokens& tokens,
               Buffers& buffers, std::string& out, Write write, std::string& error) {
  ItemCounts counts{};
  PieceMasker pieces(masker, tokens, counts);
  uint64_t read = 0;
  for (;;) {
    ssize_t n = source.Read(buffers.piece.get(), kPieceBytes);
    if (n == TextSource::kNotText) return 1;
    if (n < 0) {
      error = Cause(entry.path, "cannot read: " + source.error());
      return -1;
    }
    read += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
    std::string_view piece(buffers.piece.get(), n > 0 ? static_cast<size_t>(n) : 0);
    if (entry.placeholders && piece.find('\0') != std::string_view::npos) {
      buffers.escaped.clear();
      EscapeNuls(piece, buffers.escaped);
      entry.escapedNuls = true;
      piece = buffers.escaped;
    }
    if (n == TextSource::kEnd) {
      pieces.Finish(out);
    } else {
      pieces.Feed(piece, out);
    }
    if (write(read) < 0) return -1;
    if (n == TextSource::kEnd) break;
  }
  entry.report.counts = counts;
  return 0;
}

// A masked copy keeps the original's mode and owner.
veldos::AtomicWrite LikeTheOriginal() {
  veldos::AtomicWrite how;
  how.flags = veldos::kKeepMode;
  return how;
}

int PwriteAll(int fd, const char* data, size_t size, off_t at) {
  for (size_t done = 0; done < size;) {
    ssize_t n =
        veldos::CurrentEnv().Pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Whether the file open as `fd` holds a NUL byte (1), none (0), or cannot
// be read (-1, with `error`). Plain text without one keeps the verdict of
// its first bytes to its end (ChangesEncoding): what the first pass has
// masked of it is final and may be written over the file.
int HoldsNul(const Entry& entry, int fd, char* buffer, std::string& error) {
  for (off_t at = 0;;) {
    ssize_t n = veldos::CurrentEnv().Pread(fd, buffer, kPieceBytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Cause(entry.path, "cannot read", errno);
      return -1;
    }
    if (n == 0) return 0;
    if (memchr(buffer, '\0', static_cast<size_t>(n)) != nullptr) return 1;
    at += n;
  }
}

// How the first pass may write placeholder text over the file it reads.
enum class Over {
  kNo,      // never: it goes to a copy
  kAsRead,  // behind the read position (a file that holds no NUL byte)
  kAtEnd,   // all of it once the file is read, if it held no NUL byte (a small file)
};

// Writes a plain text file's placeholder text (see ItemList) as the first
// pass masks it. A file is never written before its first item: its start
// stays as it is. A file without items is never written at all: when NUL
// bytes of it (which placeholder text doubles) have changed it before its
// first item, the changed text waits, and past kHoldBytes without an item
// the second pass masks the file from its text instead.
//
// Only text whose verdict is final may be written over the file (a file
// with one name and no NUL byte: see HoldsNul); placeholder text may be
// longer than the text, so written as it is read (kAsRead) what does not
// fit behind the read position yet waits, up to kHoldBytes, for text that
// shrinks. Any other text, and text that keeps growing, goes to a copy
// beside the file, which takes the file's place once the whole file is
// masked: a text found to be no text further on (one that goes on in
// UTF-16) must be left as it was.
class PlaceholderText {
 public:
  PlaceholderText(Entry& entry, Buffers& buffers, Over over)
      : entry_(entry), held_(buffers.held), over_(over) {
    held_.clear();
  }

  bool writtenOver() const { return overwritten_ > 0; }

  // The first pass appends its masked text here, then calls Put.
  std::string& held() { return held_; }

  // Takes the masked text appended since the last call, once `read` bytes
  // of the file are read.
  int Put(uint64_t read, std::string& error) {
    int rc = Take(read, error);
    kept_ = held_.size();
    return rc;
  }

  // After the last stretch: the whole file is read.
  int Finish(std::string& error) {
    if (!entry_.placeholders || entry_.items.size() == 0) return 0;
    if (!copy_ && !entry_.escapedNuls && OpenInPlace()) {
      if (WriteInPlace(held_.size(), error) < 0) return -1;
      if (ftruncate(file_.Get(), static_cast<off_t>(Written())) != 0) {
        return Failed(errno, error);
      }
      veldos::Status closed = file_.Close();
      return closed.Ok() ? 0 : Failed(closed.Errno(), error);
    }
    if (WriteToCopy(error) < 0) return -1;
    // Until the second pass, the file holds placeholders: no original.
    veldos::Status committed = copy_->Commit();
    return committed.Ok() ? 0 : Failed(committed.Errno(), error);
  }

 private:
  int Take(uint64_t read, std::string& error) {
    if (!entry_.placeholders) {
      held_.clear();
      return 0;
    }
    if (entry_.items.size() == 0 && !entry_.escapedNuls && kept_ == 0) {
      same_ += held_.size();  // no item yet: the text as it is
      held_.clear();
      return 0;
    }
    if (entry_.items.size() == 0) {
      if (held_.size() > kHoldBytes) {
        entry_.placeholders = false;
        held_.clear();
      }
      return 0;
    }
    if (over_ == Over::kAtEnd && !entry_.escapedNuls && held_.size() <= 2 * kWholeBytes) {
      return 0;
    }
    if (over_ == Over::kAsRead && !copy_ && OpenInPlace()) {
      size_t fits = static_cast<size_t>(std::min<uint64_t>(held_.size(), read - Written()));
      if (WriteInPlace(fits, error) < 0) return -1;
      if (held_.size() <= kHoldBytes) return 0;
    }
    return WriteToCopy(error);
  }

  uint64_t Written() const { return same_ + overwritten_; }

  bool OpenInPlace() {
    if (file_.Valid()) return true;
    if (over_ == Over::kNo) return false;
    over_ = Over::kNo;  // one try
    file_.Reset(veldos::CurrentEnv().OpenAt(AT_FDCWD, entry_.path.c_str(),
                                            O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    return file_.Valid();
  }

  int WriteInPlace(size_t size, std::string& error) {
    if (PwriteAll(file_.Get(), held_.data(), size, static_cast<off_t>(Written())) != 0) {
      return Failed(errno, error);
    }
    overwritten_ += size;
    held_.erase(0, size);
    return 0;
  }

  int WriteToCopy(std::string& error) {
    if (!copy_) {
      over_ = Over::kNo;
      copy_.reset(new veldos::AtomicFile(entry_.path, LikeTheOriginal()));
      if (!copy_->Valid()) return Failed(copy_->Made().Errno(), error);
      if (CopyStart(error) < 0) return -1;
      file_.Reset();
    }
    veldos::Status written = copy_->Write(held_);
    if (!written.Ok()) return Failed(written.Errno(), error);
    held_.clear();
    return 0;
  }

  // What is final at the file's start: the text before the first item, and
  // what has been written over the file after it.
  int CopyStart(std::string& error) {
    veldos::UniqueFd from = OpenToRead(entry_.path, error);
    if (!from.Valid()) return -1;
    std::string part;
    for (uint64_t at = 0; at < Written();) {
      part.resize(static_cast<size_t>(std::min<uint64_t>(Written() - at, kPieceBytes)));
      ssize_t n =
          veldos::CurrentEnv().Pread(from.Get(), &part[0], part.size(), static_cast<off_t>(at));
      if (n <= 0) {
        error = n < 0 ? Cause(entry_.path, "cannot read", errno)
                      : Cause(entry_.path, "changed while it was masked");
        return -1;
      }
      veldos::Status written = copy_->Write(part.data(), static_cast<size_t>(n));
      if (!written.Ok()) return Failed(written.Errno(), error);
      at += static_cast<uint64_t>(n);
    }
    return 0;
  }

  int Failed(int err, std::string& error) {
    error = Cause(entry_.path, "cannot write its masked copy", err);
    return -1;
  }

  Entry& entry_;
  std::string& held_;         // placeholder text not written yet
  size_t kept_ = 0;           // of it, what was there at the last Put
  Over over_;                 // kNo once a copy is made or the file cannot be opened
  uint64_t same_ = 0;         // bytes at the start that stay as they are
  uint64_t overwritten_ = 0;  // bytes written over the file after them
  veldos::UniqueFd file_;     // the file, to write over it
  std::unique_ptr<veldos::AtomicFile> copy_;
};

// First pass: chooses the file's form and lists its items.
int FindItems(Entry& entry, const TextMasker& masker, Buffers& buffers, std::string& error) {
  veldos::UniqueFd file = OpenToRead(entry.path, error);
  if (!file.Valid()) return -1;
  ssize_t head = veldos::CurrentEnv().Pread(file.Get(), buffers.piece.get(), kFormProbeBytes, 0);
  if (head < 0) {
    error = Cause(entry.path, "cannot read", errno);
    return -1;
  }
  entry.form = FormOf(veldos::BaseNameOf(entry.path),
                      {buffers.piece.get(), static_cast<size_t>(head)}, entry.report.skipped);
  if (!entry.form) return 0;
  // A form that stores text byte for byte is written here, once.
  entry.placeholders = strcmp(entry.form->name(), kPlainForm) == 0;
  Over over = Over::kNo;
  if (entry.placeholders && entry.links == 1 && entry.report.size <= kWholeBytes) {
    over = Over::kAtEnd;  // its NUL bytes are seen as it is read
  } else if (entry.placeholders && entry.links == 1) {
    int nul = HoldsNul(entry, file.Get(), buffers.piece.get(), error);
    if (nul < 0) return -1;
    if (nul == 0) over = Over::kAsRead;
  }
  std::unique_ptr<TextSource> source = entry.form->Open(std::move(file));
  entry.items = ItemList(entry.placeholders);
  PlaceholderText text(entry, buffers, over);
  auto write = [&](uint64_t read) { return text.Put(read, error); };
  int rc = StreamText(entry, *source, masker, entry.items, buffers, text.held(), write, error);
  if (rc == 1 && text.writtenOver()) {
    // It held no NUL byte when it was judged final: it has changed since.
    error = Cause(entry.path, "changed while it was masked");
    return -1;
  }
  if (rc == 1) {
    entry.form = nullptr;
    entry.report.skipped = "binary";
  }
  if (rc == 0) rc = text.Finish(error);
  entry.items.Seal();
  return rc < 0 ? -1 : 0;
}

// Second pass for a file the first wrote with placeholders whose tokens
// are exactly as long: each piece that holds any is read, patched and
// written back where it was.
int PatchInPlace(Entry& entry, Buffers& buffers, std::string& error) {
  const std::string& path = entry.path;
  veldos::UniqueFd file(
      veldos::CurrentEnv().OpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!file.Valid()) {
    error = Cause(path, "cannot write its masked copy", errno);
    return -1;
  }
  char* piece = buffers.piece.get();
  PackedTokens tokens(entry.tokens);
  off_t at = 0;
  for (;;) {
    ssize_t n = veldos::CurrentEnv().Pread(file.Get(), piece, kPieceBytes, at);
    if (n < 0) {
      error = Cause(path, "cannot read", errno);
      return -1;
    }
    if (n == 0) break;
    size_t done = PatchPlaceholders(piece, static_cast<size_t>(n), tokens);
    // A placeholder cut off by the file's end, or a piece that is no
    // placeholder text.
    if (done == SIZE_MAX ||
        (done < static_cast<size_t>(n) && n < static_cast<ssize_t>(kPieceBytes))) {
      error = Cause(path, "changed while it was masked");
      return -1;
    }
    if (PwriteAll(file.Get(), piece, done, at) != 0) {
      error = Cause(path, "cannot write its masked copy", errno);
      return -1;
    }
    at += static_cast<off_t>(done);
  }
  if (futimens(file.Get(), entry.times) != 0) {
    error = Cause(path, "cannot keep its times", errno);
    return -1;
  }
  veldos::Status closed = file.Close();
  if (!closed.Ok()) {
    error = Cause(path, "cannot write its masked copy", closed.Errno());
    return -1;
  }
  entry.report.size = static_cast<uint64_t>(at);
  return 0;
}

// Gives the masked copy of `entry` its times and puts it in the
// original's place.
int CommitCopy(Entry& entry, veldos::AtomicFile& copy, uint64_t written, std::string& error) {
  if (futimens(copy.Fd(), entry.times) != 0) {
    error = Cause(entry.path, "cannot keep its times", errno);
    return -1;
  }
  veldos::Status committed = copy.Commit();
  if (!committed.Ok()) {
    error = Cause(entry.path, "cannot write its masked copy", committed.Errno());
    return -1;
  }
  entry.report.size = written;
  return 0;
}

// Second pass for a file the first wrote with placeholders, some of whose
// tokens are longer or shorter (a kind with more than 9999 items, a NUL of
// the original): the resolved text goes to a copy.
int ResolveIntoCopy(Entry& entry, Buffers& buffers, std::string& error) {
  const std::string& path = entry.path;
  veldos::UniqueFd file = OpenToRead(path, error);
  if (!file.Valid()) return -1;
  veldos::AtomicFile copy(path, LikeTheOriginal());
  if (!copy.Valid()) {
    error = Cause(path, "cannot write its masked copy", copy.Made().Errno());
    return -1;
  }
  PlaceholderResolver resolver(entry.tokens);
  uint64_t written = 0;
  for (off_t at = 0;;) {
    ssize_t n = veldos::CurrentEnv().Pread(file.Get(), buffers.piece.get(), kPieceBytes, at);
    if (n < 0) {
      error = Cause(path, "cannot read", errno);
      return -1;
    }
    if (n == 0) break;
    at += n;
    buffers.masked.clear();
    if (!resolver.Feed({buffers.piece.get(), static_cast<size_t>(n)}, buffers.masked)) {
      error = Cause(path, "changed while it was masked");
      return -1;
    }
    veldos::Status put = copy.Write(buffers.masked);
    if (!put.Ok()) {
      error = Cause(path, "cannot write its masked copy", put.Errno());
      return -1;
    }
    written += buffers.masked.size();
  }
  if (!resolver.Finished()) {
    error = Cause(path, "changed while it was masked");
    return -1;
  }
  return CommitCopy(entry, copy, written, error);
}

// Second pass: writes the masked copy through a temporary file beside the
// original. The copy keeps mode, owner and times: log times matter to
// whoever reads the bundle. No sync: the bundle is zipped next, or not at
// all.
int WriteMasked(Entry& entry, const TextMasker& masker, const TokenTable& table, Buffers& buffers,
                std::string& error) {
  const std::string& path = entry.path;
  veldos::UniqueFd file = OpenToRead(path, error);
  if (!file.Valid()) return -1;
  veldos::AtomicFile copy(path, LikeTheOriginal());
  veldos::UniqueFd out(copy.Valid() ? dup(copy.Fd()) : -1);
  if (!out.Valid()) {
    error = Cause(path, "cannot write its masked copy", errno);
    return -1;
  }
  std::unique_ptr<TextSource> source = entry.form->Open(std::move(file));
  std::unique_ptr<TextSink> sink = entry.form->Create(std::move(out));
  NumberedTokens tokens(table);
  uint64_t written = 0;
  std::string& masked = buffers.masked;
  masked.clear();
  auto write = [&](uint64_t) {
    written += masked.size();
    int rc = sink->Write(masked);
    masked.clear();
    if (rc == 0) return 0;
    error = Cause(path, "cannot write its masked copy: " + sink->error());
    return -1;
  };
  int rc = StreamText(entry, *source, masker, tokens, buffers, masked, write, error);
  if (rc < 0) return -1;
  if (rc == 1 || tokens.missed() != 0) {
    error = Cause(path, "changed while it was masked");
    return -1;
  }
  if (sink->Finish() < 0) {
    error = Cause(path, "cannot write its masked copy: " + sink->error());
    return -1;
  }
  // A compressing sink writes another number of bytes than it is given.
  struct stat st;
  return CommitCopy(
      entry, copy, fstat(copy.Fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : written, error);
}

// What a thread of the masking keeps on its heap at most, about: the item
// lists of its files until they are numbered, a file's table, its pieces.
constexpr size_t kThreadHeapBytes = 8 << 20;

// The C library grows a thread's heap a few pages at a time, each time
// with a change of the address space that holds up the page faults of
// every other thread of the process: on 15 threads, most of the time they
// spent waiting was that. A block as large as what the thread will keep,
// taken and given back at once, grows its heap in one step; its pages are
// never touched, so they take no memory. For such a block to come from the
// heap instead of a mapping of its own, a larger one is taken and given
// back first: the C library then takes blocks of that size from the heap.
void TakeAndGiveBack(size_t bytes) {
  void* volatile block = malloc(bytes);
  free(block);
}

// Lists the items of `entry`'s name: its masked path is its placeholder
// text until the items are numbered.
void ListName(Entry& entry, const TextMasker& masker) {
  ItemCounts counts{};
  entry.names = ItemList(true);
  entry.maskedName = MaskPath(entry.report.path, masker, entry.names, counts);
  entry.names.Seal();
}

// Every entry's name, then its items: the order the tokens are numbered in.
std::vector<const ItemList*> NumberingOrder(const std::vector<Entry>& entries) {
  std::vector<const ItemList*> lists;
  for (const Entry& entry : entries) {
    lists.push_back(&entry.names);
    lists.push_back(&entry.items);
  }
  return lists;
}

// Takes `entry`'s tokens (the `at`th entry of NumberingOrder) from
// `numbering`: its masked name, and for its second pass the tokens of its
// placeholders.
int ReceiveTokens(Entry& entry, size_t at, ListNumbering& numbering, std::string& error) {
  bool exact = false;
  std::vector<const std::string*> nameTokens = numbering.TakeTokens(2 * at, exact);
  PlaceholderResolver resolver(nameTokens);
  entry.report.maskedPath.clear();
  if (!resolver.Feed(entry.maskedName, entry.report.maskedPath) || !resolver.Finished()) {
    error = Cause(entry.path, "its name cannot be masked");
    return -1;
  }
  entry.maskedName = {};
  entry.names = ItemList();
  std::vector<const std::string*> tokens = numbering.TakeTokens(2 * at + 1, exact);
  if (entry.placeholders) {
    entry.tokens = std::move(tokens);
    entry.exact = exact && !entry.escapedNuls;
  }
  entry.items = ItemList();  // the table holds them now
  return 0;
}

// The entries whose text the second pass masks, in the first pass's order.
std::vector<size_t> Changed(const std::vector<Entry>& entries, const std::vector<size_t>& order) {
  std::vector<size_t> changed;
  for (size_t i : order) {
    const ItemCounts& counts = entries[i].report.counts;
    bool found = std::any_of(counts.begin(), counts.end(), [](uint64_t n) { return n != 0; });
    if (entries[i].form && found) changed.push_back(i);
  }
  return changed;
}

}  // namespace

std::string MaskPath(std::string_view path, const TextMasker& masker, Tokens& tokens,
                     ItemCounts& counts) {
  std::string masked;
  for (size_t pos = 0; pos <= path.size();) {
    size_t slash = std::min(path.find('/', pos), path.size());
    if (pos > 0) masked += '/';
    masked += masker.MaskName(path.substr(pos, slash - pos), tokens, counts);
    pos = slash + 1;
  }
  return masked;
}

int MaskTree(const std::string& dir, const TextMasker& masker, TokenTable& tokens, unsigned threads,
             TreeReport& report, std::string& error) {
  std::vector<Entry> entries;
  if (ListTree(dir, "", entries, error) < 0) return -1;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.report.path < b.report.path; });
  // Largest first, so that one big file does not start last; the entries
  // that are not read (links, special files) last: only their names are.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const FileReport& x = entries[a].report;
    const FileReport& y = entries[b].report;
    return x.skipped.empty() != y.skipped.empty() ? x.skipped.empty() : x.size > y.size;
  });
  if (threads == 0) threads = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  threads = std::max(1u, std::min<unsigned>(threads, entries.size()));

  // The tokens are numbered in one order, whatever the threads did:
  // entries by path, each one's name first, then its items as met in it.
  // Numbering waits for the whole first pass; then the second pass writes
  // every file.
  std::unique_ptr<ListNumbering> numbering;
  std::vector<size_t> changed;
  TakeAndGiveBack(kThreadHeapBytes + (1 << 20));
  auto work = [&](ThreadTeam& team) {
    TakeAndGiveBack(kThreadHeapBytes);
    Buffers buffers;
    bool found = team.Share(
        order.size(),
        [&](size_t i, std::string& cause) {
          Entry& entry = entries[order[i]];
          ListName(entry, masker);
          return entry.report.skipped.empty() ? FindItems(entry, masker, buffers, cause) : 0;
        },
        [&] { numbering.reset(new ListNumbering(NumberingOrder(entries), team.threads())); });
    if (!found || !numbering->Number(team, tokens)) return;
    bool numbered = team.Share(
        entries.size(),
        [&](size_t at, std::string& cause) {
          return ReceiveTokens(entries[at], at, *numbering, cause);
        },
        [&] { changed = Changed(entries, order); });
    if (!numbered) return;
    team.Share(changed.size(), [&](size_t i, std::string& cause) {
      Entry& entry = entries[changed[i]];
      if (entry.placeholders) {
        return entry.exact ? PatchInPlace(entry, buffers, cause)
                           : ResolveIntoCopy(entry, buffers, cause);
      }
      return WriteMasked(entry, masker, tokens, buffers, cause);
    });
    numbering->Release(team);
  };
  int rc = ThreadTeam::Run(threads, work, error);
  numbering.reset();
  if (rc < 0) return -1;

  report = TreeReport();
  for (Entry& entry : entries) {
    entry.report.masked = entry.form != nullptr;
    for (size_t k = 0; k < kItemKindCount; ++k) report.totals[k] += entry.report.counts[k];
    report.files.push_back(std::move(entry.report));
  }
  return 0;
}

}  // namespace veldmask
