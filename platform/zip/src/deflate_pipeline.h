// Deflates the files of an archive on a pool of threads while one writer
// takes the results in archive order.
//
// Files are cut into pieces of kChunkSize bytes at fixed offsets of the size
// the walk found; every piece is one task (a small file is one piece).
// Pieces are handed out in archive order. A file of one piece is opened,
// read and deflated by its thread outside the pool's lock, so many small
// files are read at once; the pieces of a larger file are read in order as
// they are handed out, each primed with exactly the bytes read before it,
// and deflated in parallel. Pieces between being handed out and being taken
// by the writer are bounded in number and in bytes, so memory stays bounded
// for any file or tree, and a thread takes a run of consecutive small files
// at a time, so that the lock is not taken per file.
#ifndef VELD_ZIP_DEFLATE_PIPELINE_H_
#define VELD_ZIP_DEFLATE_PIPELINE_H_

#include <stddef.h>
#include <stdint.h>
#include <veld/os/fd.h>

#include <condition_variable>
#include <deque>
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
  bool sizeChanged = false;   // the file was shorter or longer than the walk found
  int error = 0;              // errno of a failed open or read (then nothing else holds)
  bool openFailed = false;    // the error came from opening the file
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
  // Appends a file in archive order, with the size the walk found: the
  // entry holds that many bytes (a file that grew is cut there, one that
  // shrank ends early; sizeChanged tells). Returns its index.
  size_t AddFile(const std::string& path, uint64_t size);
  // The last file has been added: every thread may start on what is left.
  void NoMoreFiles();
  std::string PathOf(size_t index) const;
  uint64_t SizeOf(size_t index) const;

  // Writer side; files must be taken in the order they were added.
  // Waits for the next piece of file `index`; null when taken out of order.
  // The piece stays valid until Release.
  const ChunkResult* Next(size_t index);
  // Done with the piece Next gave; after the one that ends its file the
  // writer moves on to the next file.
  void Release();

 private:
  struct FileState {
    std::string path;
    uint64_t size = 0;
    size_t chunks = 1;  // planned; fewer once a read finds the end early
    // A larger file's, used under mu_ while its pieces are handed out; a
    // one-piece file's, by the thread that has its piece.
    veldos::UniqueFd fd;
    std::vector<uint8_t> tail;  // last kDictionarySize bytes read
  };
  struct Slot {
    uint64_t seq = 0;
    FileState* file = nullptr;
    size_t fileIndex = 0;
    size_t chunk = 0;
    size_t cost = 0;    // bytes counted against the window
    bool read = false;  // read as it was handed out
    bool ready = false;
    std::vector<uint8_t> input;  // dictionary, then the piece
    size_t dictionarySize = 0;
    ChunkResult result;
  };

  void WorkerLoop();
  // Hands out up to `most` next pieces in archive order, as far as the
  // window allows, reading those of larger files. Under mu_.
  size_t Claim(Slot** claimed, size_t most);
  bool CanClaim() const;
  // Reads (a one-piece file) and deflates a claimed piece, outside mu_.
  void Process(Slot* slot, ChunkDeflater* deflater);
  void ReadPiece(Slot* slot);
  void Compress(Slot* slot, ChunkDeflater* deflater);
  // Marks claimed pieces ready and wakes the writer when it waits. Under mu_.
  void Publish(Slot** claimed, size_t count);
  // Without a pool, runs one task on the writer's thread; false when none
  // can run.
  bool RunOneInline(std::unique_lock<std::mutex>& lock);

  const int level_;
  const int threadsWanted_;
  ProgressFile* const progress_;
  std::unique_ptr<ChunkDeflater> inlineDeflater_;

  mutable std::mutex mu_;
  std::condition_variable workCv_;    // workers: a piece may be free
  std::condition_variable resultCv_;  // writer: its piece is ready
  std::deque<FileState> files_;       // a deque: elements stay put as it grows
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  size_t windowBytes_ = 0;

  // Handing out (under mu_).
  size_t readFile_ = 0;   // file of the next piece
  size_t readChunk_ = 0;  // its chunk
  uint64_t nextSeq_ = 0;
  size_t inFlight_ = 0;  // cost of the pieces handed out and not released

  // Writer side (under mu_).
  size_t writeFile_ = 0;
  uint64_t writeSeq_ = 0;  // pieces before it are released
  bool holding_ = false;   // the writer holds slot writeSeq_
  bool writerWaits_ = false;
  int idleWorkers_ = 0;  // threads waiting for a piece
};

}  // namespace veldzip

#endif  // VELD_ZIP_DEFLATE_PIPELINE_H_
