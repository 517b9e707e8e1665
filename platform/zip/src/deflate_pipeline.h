// Deflates the files of an archive on a pool of threads while one writer
// takes the results in archive order.
//
// Files are cut into pieces of kChunkSize bytes at fixed offsets; every
// piece is one task (a small file is one piece). Pieces are read in order
// by whichever thread hands out the next task, so that each piece is primed
// with exactly the bytes read before it, and deflated in parallel. At most
// a fixed number of pieces per thread are between being read and being
// taken by the writer, so memory stays bounded for any file or tree.
#ifndef VELD_ZIP_DEFLATE_PIPELINE_H_
#define VELD_ZIP_DEFLATE_PIPELINE_H_

#include <stddef.h>
#include <stdint.h>
#include <veld/os/fd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chunk_deflater.h"
#include "progress_file.h"

namespace veldzip {

// One piece of an entry's data, as the writer gets it.
struct ChunkResult {
  std::vector<uint8_t> data;  // deflated bytes (stored: the input itself)
  uint64_t inputSize = 0;     // input bytes the piece covers
  uint32_t crc = 0;           // their CRC-32
  bool endsFile = false;      // the entry's data ends with this piece
  bool stored = false;        // one-piece entry that deflate did not shrink
  bool sizeChanged = false;   // the file was shorter or longer than at open
  int error = 0;              // errno of a failed read (then nothing else holds)
};

class DeflatePipeline {
 public:
  // `level` as zip's -0..-9; `threads` compressing threads wanted (1: the
  // writer's own thread compresses, no pool). `progress` may be null.
  DeflatePipeline(int level, int threads, ProgressFile* progress);
  ~DeflatePipeline();  // stops and joins the pool
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;

  // Starts the pool. A thread that cannot be started leaves the work to
  // those that did (or to the writer); returns how many run.
  int Start();
  // Appends a file in archive order; returns its index.
  size_t AddFile(const std::string& path);
  size_t FileCount() const;
  std::string PathOf(size_t index) const;

  // Writer side; files must be taken in the order they were added.
  // Waits until file `index` is open: its size then in *size, or false with
  // errno in *error (also EINVAL when taken out of order).
  bool Open(size_t index, uint64_t* size, int* error);
  // Waits for the next piece of file `index`; null when taken out of order.
  // The piece stays valid until Release.
  const ChunkResult* Next(size_t index);
  // Done with the piece Next gave; after the one that ends its file the
  // writer moves on to the next file.
  void Release();

 private:
  struct FileState {
    std::string path;
    bool opened = false;
    int openError = 0;
    uint64_t size = 0;
    size_t chunks = 0;
  };
  struct Slot {
    uint64_t seq = 0;
    size_t file = 0;
    bool ready = false;
    bool needsDeflate = false;
    std::vector<uint8_t> input;  // dictionary, then the piece
    size_t dictionarySize = 0;
    bool first = false;
    ChunkResult result;
  };

  void WorkerLoop();
  // Hands out the next piece (reading it) when the window allows; the slot
  // then needs deflating unless the read already settled it. Under mu_.
  Slot* TakeTask();
  void OpenNextFile();
  void ReadPiece(Slot* slot);
  void Compress(Slot* slot, ChunkDeflater* deflater);
  // Without a pool, runs one task on the writer's thread; false when none
  // can run.
  bool RunOneInline();
  // Waits (or, without a pool, works) until `ready` holds.
  template <typename Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, Ready ready);

  const int level_;
  const int threadsWanted_;
  ProgressFile* const progress_;
  std::unique_ptr<ChunkDeflater> inlineDeflater_;

  mutable std::mutex mu_;
  std::condition_variable workCv_;    // workers: a task may be free
  std::condition_variable resultCv_;  // writer: a piece or an open is done
  std::vector<FileState> files_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;

  // Reading side (under mu_).
  size_t readFile_ = 0;   // file being read
  size_t readChunk_ = 0;  // its next piece
  veldos::UniqueFd readFd_;
  std::vector<uint8_t> tail_;  // last kDictionarySize bytes read of readFile_
  uint64_t nextSeq_ = 0;

  // Writer side (under mu_).
  size_t writeFile_ = 0;
  uint64_t writeSeq_ = 0;  // pieces before it are released
  bool holding_ = false;   // the writer holds slot writeSeq_
};

}  // namespace veldzip

#endif  // VELD_ZIP_DEFLATE_PIPELINE_H_
