#include "deflate_pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>

namespace veldzip {
namespace {

// Pieces between being read and being written, per compressing thread:
// enough that a slow piece at the writer's end does not idle the pool. The
// window's bytes are that many large pieces.
const size_t kPiecesPerThread = 4;
// Pieces in flight at least, however small: a tree of small files keeps
// every thread busy while their bytes stay within the window.
const size_t kMinSlots = 4096;
// A thread takes up to this many consecutive pieces at a time, and stops
// once they hold a large piece's worth of input.
const size_t kMostPerClaim = 16;
// Buffers larger than this go back to the allocator when their piece is
// done, so that slots a large file used hold nothing while small ones pass.
const size_t kKeptCapacity = 64 * 1024;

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

// Bytes of piece `chunk` of a file of `size` bytes, as planned.
size_t PlannedBytes(uint64_t size, size_t chunk) {
  uint64_t offset = static_cast<uint64_t>(chunk) * kChunkSize;
  return size > offset ? static_cast<size_t>(std::min<uint64_t>(kChunkSize, size - offset)) : 0;
}

void ReleaseIfLarge(std::vector<uint8_t>* buffer) {
  if (buffer->capacity() > kKeptCapacity) std::vector<uint8_t>().swap(*buffer);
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
  size_t pieces = workers_.empty() ? 1 : workers_.size() * kPiecesPerThread;
  windowBytes_ = pieces * (kDictionarySize + kChunkSize + 1);
  slots_.resize(workers_.empty() ? 1 : std::max(pieces, kMinSlots));
  lock.unlock();
  workCv_.notify_all();
  return workers_.empty() ? 1 : static_cast<int>(workers_.size());
}

size_t DeflatePipeline::AddFile(const std::string& path, uint64_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  files_.emplace_back();
  FileState& file = files_.back();
  file.path = path;
  file.size = size;
  file.chunks = std::max<size_t>(1, static_cast<size_t>((size + kChunkSize - 1) / kChunkSize));
  size_t index = files_.size() - 1;
  // Small files wake a thread only once there are a run's worth of them,
  // and NoMoreFiles wakes one for the rest: a wake per file would cost the
  // walk more than the thread saves.
  bool wake = idleWorkers_ > 0 && (file.chunks > 1 || (index + 1) % kMostPerClaim == 0);
  lock.unlock();
  if (wake) workCv_.notify_one();
  return index;
}

void DeflatePipeline::NoMoreFiles() { workCv_.notify_all(); }

std::string DeflatePipeline::PathOf(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_[index].path;
}

uint64_t DeflatePipeline::SizeOf(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_[index].size;
}

size_t DeflatePipeline::Claim(Slot** claimed, size_t most) {
  size_t count = 0, bytes = 0;
  while (count < most && bytes < kChunkSize && !stopping_ && readFile_ < files_.size() &&
         nextSeq_ < writeSeq_ + slots_.size()) {
    FileState& file = files_[readFile_];
    if (readChunk_ >= file.chunks) {
      ++readFile_;
      readChunk_ = 0;
      continue;
    }
    size_t dictionary = readChunk_ == 0 ? 0 : kDictionarySize;
    size_t cost = dictionary + PlannedBytes(file.size, readChunk_) + 1;
    if (inFlight_ > 0 && inFlight_ + cost > windowBytes_) break;
    Slot* slot = &slots_[nextSeq_ % slots_.size()];
    slot->seq = nextSeq_++;
    slot->file = &file;
    slot->fileIndex = readFile_;
    slot->chunk = readChunk_++;
    slot->cost = cost;
    slot->ready = false;
    slot->dictionarySize = 0;
    std::vector<uint8_t> keep;
    keep.swap(slot->result.data);  // its capacity serves this piece
    slot->result = ChunkResult();
    slot->result.data.swap(keep);
    slot->result.data.clear();
    slot->read = false;
    inFlight_ += cost;
    bytes += cost;
    claimed[count++] = slot;
    // The pieces of a larger file are read here, in order, each primed with
    // the bytes read before it: a read is short next to its deflate, and
    // handing the file from thread to thread between reads would cost more.
    if (file.chunks > 1) {
      ReadPiece(slot);
      slot->read = true;
      if (slot->result.endsFile) {
        file.chunks = slot->chunk + 1;
        file.fd.Reset();
        std::vector<uint8_t>().swap(file.tail);
      }
    }
  }
  return count;
}

bool DeflatePipeline::CanClaim() const {
  return !stopping_ && readFile_ < files_.size() && nextSeq_ < writeSeq_ + slots_.size() &&
         inFlight_ < windowBytes_;
}

void DeflatePipeline::ReadPiece(Slot* slot) {
  FileState& file = *slot->file;
  ChunkResult& result = slot->result;
  if (slot->chunk == 0) {
    file.fd.Reset(
        veldos::CurrentEnv().OpenAt(AT_FDCWD, file.path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!file.fd.Valid()) {
      result.error = errno;
      result.openFailed = true;
      result.endsFile = true;
      return;
    }
  }
  uint64_t offset = static_cast<uint64_t>(slot->chunk) * kChunkSize;
  bool lastPlanned = slot->chunk + 1 == file.chunks;
  size_t planned = PlannedBytes(file.size, slot->chunk);
  // One byte past the planned end tells whether the file grew.
  size_t wanted = planned + (lastPlanned ? 1 : 0);
  size_t dictionary = file.tail.size();
  slot->input.resize(dictionary + wanted);
  std::copy(file.tail.begin(), file.tail.end(), slot->input.begin());
  ssize_t got = ReadAt(file.fd.Get(), slot->input.data() + dictionary, wanted, offset);
  if (got < 0) {
    result.error = errno;
    result.endsFile = true;
    return;
  }
  size_t length = std::min(static_cast<size_t>(got), planned);
  bool shortRead = length < planned;
  result.inputSize = length;
  result.endsFile = lastPlanned || shortRead;
  result.sizeChanged = shortRead || static_cast<size_t>(got) > planned;
  slot->dictionarySize = dictionary;
  if (!result.endsFile) {
    size_t kept = std::min(kDictionarySize, dictionary + length);
    file.tail.assign(slot->input.begin() + static_cast<long>(dictionary + length - kept),
                     slot->input.begin() + static_cast<long>(dictionary + length));
  }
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
  if (level_ > 0 && slot->chunk == 0 && result.endsFile && result.data.size() >= size) {
    result.data.assign(data, data + size);
    result.stored = true;
  }
}

void DeflatePipeline::Process(Slot* slot, ChunkDeflater* deflater) {
  if (!slot->read) {
    // A file of one piece: nobody else touches it.
    ReadPiece(slot);
    slot->file->fd.Reset();
  }
  if (slot->result.error == 0) Compress(slot, deflater);
  ReleaseIfLarge(&slot->input);
}

void DeflatePipeline::Publish(Slot** claimed, size_t count) {
  for (size_t i = 0; i < count; ++i) claimed[i]->ready = true;
  if (writerWaits_) resultCv_.notify_one();
}

void DeflatePipeline::WorkerLoop() {
  ChunkDeflater deflater(level_);
  Slot* claimed[kMostPerClaim];
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    size_t count = 0;
    ++idleWorkers_;
    workCv_.wait(lock, [&] { return stopping_ || (count = Claim(claimed, kMostPerClaim)) > 0; });
    --idleWorkers_;
    if (stopping_) return;
    if (idleWorkers_ > 0 && CanClaim()) workCv_.notify_one();  // more than this thread takes
    lock.unlock();
    for (size_t i = 0; i < count; ++i) Process(claimed[i], &deflater);
    lock.lock();
    Publish(claimed, count);
  }
}

bool DeflatePipeline::RunOneInline(std::unique_lock<std::mutex>& lock) {
  Slot* slot = nullptr;
  if (Claim(&slot, 1) == 0) return false;
  lock.unlock();
  Process(slot, inlineDeflater_.get());
  lock.lock();
  slot->ready = true;
  return true;
}

const ChunkResult* DeflatePipeline::Next(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  if (holding_ || index != writeFile_ || index >= files_.size() || slots_.empty()) return nullptr;
  const Slot& slot = slots_[writeSeq_ % slots_.size()];
  auto ready = [&] { return nextSeq_ > writeSeq_ && slot.ready; };
  while (!ready()) {
    if (!workers_.empty()) {
      if (idleWorkers_ > 0) workCv_.notify_one();  // the piece may still be to take
      writerWaits_ = true;
      resultCv_.wait(lock);
      writerWaits_ = false;
    } else if (!RunOneInline(lock) && !ready()) {
      return nullptr;
    }
  }
  if (slot.fileIndex != index) return nullptr;
  holding_ = true;
  return &slot.result;
}

void DeflatePipeline::Release() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!holding_) return;
  Slot& slot = slots_[writeSeq_ % slots_.size()];
  uint64_t done = slot.result.inputSize;
  if (slot.result.endsFile) ++writeFile_;
  inFlight_ -= slot.cost;
  ReleaseIfLarge(&slot.result.data);
  ++writeSeq_;
  holding_ = false;
  // A thread is woken once a run's worth of room is free, not for every
  // piece written (the writer's own wait wakes one for the rest).
  bool wake = idleWorkers_ > 0 && CanClaim() &&
              nextSeq_ + kMostPerClaim <= writeSeq_ + slots_.size() &&
              inFlight_ + kChunkSize <= windowBytes_;
  lock.unlock();
  if (wake) workCv_.notify_one();
  if (progress_ != nullptr) progress_->Advance(done);
}

}  // namespace veldzip
