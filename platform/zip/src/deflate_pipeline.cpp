#include "deflate_pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>

namespace veldzip {
namespace {

// Pieces between being read and being written, per compressing thread:
// enough that a slow piece at the writer's end does not idle the pool.
const size_t kPiecesPerThread = 4;

// Reads up to `size` bytes at `offset`; the count read (short only at end of
// file), or -1 with errno set.
ssize_t ReadAt(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = veldos::CurrentEnv().Pread(fd, buffer + done, size - done,
                                           static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

DeflatePipeline::DeflatePipeline(int level, int threads, ProgressFile* progress)
    : level_(level), threadsWanted_(std::max(1, threads)), progress_(progress) {}

DeflatePipeline::~DeflatePipeline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

int DeflatePipeline::Start() {
  std::unique_lock<std::mutex> lock(mu_);
  if (threadsWanted_ > 1) {
    for (int i = 0; i < threadsWanted_; ++i) {
      try {
        workers_.emplace_back(&DeflatePipeline::WorkerLoop, this);
      } catch (const std::system_error&) {
        break;  // the threads already running share the work
      }
    }
  }
  if (workers_.empty()) inlineDeflater_.reset(new ChunkDeflater(level_));
  slots_.resize(workers_.empty() ? 1 : workers_.size() * kPiecesPerThread);
  lock.unlock();
  workCv_.notify_all();
  return workers_.empty() ? 1 : static_cast<int>(workers_.size());
}

size_t DeflatePipeline::AddFile(const std::string& path) {
  std::unique_lock<std::mutex> lock(mu_);
  files_.emplace_back();
  files_.back().path = path;
  size_t index = files_.size() - 1;
  lock.unlock();
  workCv_.notify_one();
  return index;
}

size_t DeflatePipeline::FileCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.size();
}

std::string DeflatePipeline::PathOf(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_[index].path;
}

void DeflatePipeline::OpenNextFile() {
  FileState& file = files_[readFile_];
  file.opened = true;
  readFd_.Reset(veldos::CurrentEnv().OpenAt(AT_FDCWD, file.path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat st;
  if (!readFd_.Valid() || fstat(readFd_.Get(), &st) != 0) {
    file.openError = errno;
    return;
  }
  file.size = static_cast<uint64_t>(st.st_size);
  file.chunks = std::max<size_t>(1, (file.size + kChunkSize - 1) / kChunkSize);
}

void DeflatePipeline::ReadPiece(Slot* slot) {
  FileState& file = files_[readFile_];
  size_t chunk = readChunk_++;
  uint64_t offset = static_cast<uint64_t>(chunk) * kChunkSize;
  bool lastPlanned = readChunk_ == file.chunks;
  size_t planned = file.size > offset
                       ? static_cast<size_t>(std::min<uint64_t>(kChunkSize, file.size - offset))
                       : 0;
  // One byte past the planned end tells whether the file grew.
  size_t wanted = planned + (lastPlanned ? 1 : 0);
  size_t dictionary = tail_.size();
  slot->input.resize(dictionary + wanted);
  std::copy(tail_.begin(), tail_.end(), slot->input.begin());
  ChunkResult& result = slot->result;
  ssize_t got = ReadAt(readFd_.Get(), slot->input.data() + dictionary, wanted, offset);
  if (got < 0) {
    result.error = errno;
    result.endsFile = true;
    file.chunks = readChunk_;
    return;
  }
  size_t length = std::min(static_cast<size_t>(got), planned);
  bool shortRead = length < planned;
  result.inputSize = length;
  result.endsFile = lastPlanned || shortRead;
  result.sizeChanged = shortRead || static_cast<size_t>(got) > planned;
  if (shortRead) file.chunks = readChunk_;
  slot->dictionarySize = dictionary;
  slot->first = chunk == 0;
  slot->needsDeflate = true;
  size_t kept = std::min(kDictionarySize, dictionary + length);
  tail_.assign(slot->input.begin() + static_cast<long>(dictionary + length - kept),
               slot->input.begin() + static_cast<long>(dictionary + length));
}

DeflatePipeline::Slot* DeflatePipeline::TakeTask() {
  while (!stopping_ && nextSeq_ < writeSeq_ + slots_.size() && readFile_ < files_.size()) {
    FileState& file = files_[readFile_];
    if (!file.opened) {
      OpenNextFile();
      resultCv_.notify_all();
    }
    if (file.openError != 0 || readChunk_ >= file.chunks) {
      readFd_.Reset();
      ++readFile_;
      readChunk_ = 0;
      tail_.clear();
      continue;
    }
    Slot* slot = &slots_[nextSeq_ % slots_.size()];
    slot->seq = nextSeq_++;
    slot->file = readFile_;
    slot->ready = false;
    slot->needsDeflate = false;
    std::vector<uint8_t> keep;
    keep.swap(slot->result.data);  // its capacity serves the next piece
    slot->result = ChunkResult();
    slot->result.data.swap(keep);
    slot->result.data.clear();
    ReadPiece(slot);
    return slot;
  }
  return nullptr;
}

void DeflatePipeline::Compress(Slot* slot, ChunkDeflater* deflater) {
  ChunkResult& result = slot->result;
  const uint8_t* data = slot->input.data() + slot->dictionarySize;
  size_t size = static_cast<size_t>(result.inputSize);
  result.crc = static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
  if (!deflater->Deflate(data, size, slot->dictionarySize, result.endsFile, &result.data)) {
    result.error = ENOMEM;
    return;
  }
  // Like Info-ZIP, store what deflate cannot shrink (only possible while
  // nothing of the entry has been written yet).
  if (level_ > 0 && slot->first && result.endsFile && result.data.size() >= size) {
    result.data.assign(data, data + size);
    result.stored = true;
  }
}

void DeflatePipeline::WorkerLoop() {
  ChunkDeflater deflater(level_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Slot* slot = nullptr;
    workCv_.wait(lock, [&] { return stopping_ || (slot = TakeTask()) != nullptr; });
    if (stopping_) return;
    if (slot->needsDeflate) {
      lock.unlock();
      Compress(slot, &deflater);
      lock.lock();
    }
    slot->ready = true;
    resultCv_.notify_all();
  }
}

bool DeflatePipeline::RunOneInline() {
  Slot* slot = TakeTask();
  if (slot == nullptr) return false;
  if (slot->needsDeflate) Compress(slot, inlineDeflater_.get());
  slot->ready = true;
  return true;
}

template <typename Ready>
bool DeflatePipeline::WaitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
  while (!ready()) {
    if (!workers_.empty()) {
      resultCv_.wait(lock);
    } else if (!RunOneInline()) {
      return ready();  // the last task may have settled it
    }
  }
  return true;
}

bool DeflatePipeline::Open(size_t index, uint64_t* size, int* error) {
  std::unique_lock<std::mutex> lock(mu_);
  if (index != writeFile_ || index >= files_.size() ||
      !WaitFor(lock, [&] { return files_[index].opened; })) {
    *error = EINVAL;
    return false;
  }
  const FileState& file = files_[index];
  if (file.openError != 0) {
    *error = file.openError;
    return false;
  }
  *size = file.size;
  return true;
}

const ChunkResult* DeflatePipeline::Next(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  if (holding_ || index != writeFile_ || slots_.empty()) return nullptr;
  const Slot& slot = slots_[writeSeq_ % slots_.size()];
  if (!WaitFor(lock, [&] { return nextSeq_ > writeSeq_ && slot.ready; }) || slot.file != index) {
    return nullptr;
  }
  holding_ = true;
  return &slot.result;
}

void DeflatePipeline::Release() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!holding_) return;
  const ChunkResult& result = slots_[writeSeq_ % slots_.size()].result;
  uint64_t done = result.inputSize;
  if (result.endsFile) ++writeFile_;
  ++writeSeq_;
  holding_ = false;
  lock.unlock();
  workCv_.notify_one();
  if (progress_ != nullptr) progress_->Advance(done);
}

}  // namespace veldzip
