#include "stream_threads.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace veldmask {

namespace {

constexpr size_t kStagePiece = 256 << 10;

// What the two threads of a stage hand each other: one piece at a time.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  std::string piece;  // given, not yet taken
  bool full = false;
  bool ended = false;  // the giver gives no more
  bool stop = false;   // the taker takes no more
};

class ReadAhead : public ByteReader {
 public:
  explicit ReadAhead(std::unique_ptr<ByteReader> in) : in_(std::move(in)) {}
  ~ReadAhead() override {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(hand_.mutex);
      hand_.stop = true;
    }
    hand_.changed.notify_all();
    worker_.join();
  }

  ssize_t Read(char* buf, size_t size) override {
    if (!started_) Start();
    if (alone_) {
      ssize_t n = in_->Read(buf, size);
      return n < 0 ? FailedWith(*in_) : n;
    }
    if (at_ == ready_.size()) {
      std::unique_lock<std::mutex> lock(hand_.mutex);
      hand_.changed.wait(lock, [&] { return hand_.full || hand_.ended; });
      if (!hand_.full) return result_ < 0 ? FailedWith(*in_) : 0;
      ready_.swap(hand_.piece);
      at_ = 0;
      hand_.full = false;
      lock.unlock();
      hand_.changed.notify_all();
    }
    return GiveHeld(ready_, &at_, buf, size);
  }

 private:
  void Start() {
    started_ = true;
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      alone_ = true;
    }
  }
  // The worker: reads pieces until the end or a failure, then says so. The
  // reader's error and damaged() are read by the caller only after that.
  void Run() {
    std::string piece;
    for (;;) {
      piece.resize(kStagePiece);
      ssize_t n = in_->Read(&piece[0], piece.size());
      std::unique_lock<std::mutex> lock(hand_.mutex);
      hand_.changed.wait(lock, [&] { return !hand_.full || hand_.stop; });
      if (hand_.stop) return;
      if (n <= 0) {
        result_ = n;
        hand_.ended = true;
      } else {
        piece.resize(static_cast<size_t>(n));
        hand_.piece.swap(piece);
        hand_.full = true;
      }
      lock.unlock();
      hand_.changed.notify_all();
      if (n <= 0) return;
    }
  }

  std::unique_ptr<ByteReader> in_;
  Handover hand_;
  std::thread worker_;
  ssize_t result_ = 0;  // the last Read of `in_`: 0 at the end, -1 failed
  std::string ready_;   // the caller's piece
  size_t at_ = 0;
  bool started_ = false;
  bool alone_ = false;
};

class WriteBehind : public ByteWriter {
 public:
  explicit WriteBehind(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      alone_ = true;
    }
  }
  ~WriteBehind() override { Join(); }

  int Write(std::string_view bytes) override {
    if (alone_) return Passed(out_->Write(bytes));
    filling_.append(bytes.data(), bytes.size());
    return filling_.size() < kStagePiece || Hand() ? 0 : -1;
  }
  int Finish() override {
    if (alone_) return Passed(out_->Finish());
    bool handed = filling_.empty() || Hand();
    Join();
    if (!handed || failed_) {
      error_ = out_->error();
      return -1;
    }
    return Passed(out_->Finish());
  }

 private:
  int Passed(int rc) {
    if (rc < 0) error_ = out_->error();
    return rc;
  }
  // Gives the filled piece to the worker once it has taken the last one;
  // false when it failed.
  bool Hand() {
    std::unique_lock<std::mutex> lock(hand_.mutex);
    hand_.changed.wait(lock, [&] { return !hand_.full || failed_; });
    if (failed_) {
      error_ = failedWith_;
      return false;
    }
    hand_.piece.swap(filling_);
    hand_.full = true;
    lock.unlock();
    hand_.changed.notify_all();
    filling_.clear();
    return true;
  }
  void Join() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(hand_.mutex);
      hand_.ended = true;
    }
    hand_.changed.notify_all();
    worker_.join();
  }
  // The worker: writes each piece given until the caller gives no more.
  void Run() {
    std::string piece;
    for (;;) {
      std::unique_lock<std::mutex> lock(hand_.mutex);
      hand_.changed.wait(lock, [&] { return hand_.full || hand_.ended; });
      if (!hand_.full) return;
      piece.swap(hand_.piece);
      hand_.full = false;
      lock.unlock();
      hand_.changed.notify_all();
      if (out_->Write(piece) != 0) {
        std::lock_guard<std::mutex> failed(hand_.mutex);
        failed_ = true;
        failedWith_ = out_->error();
        hand_.changed.notify_all();
        return;
      }
    }
  }

  std::unique_ptr<ByteWriter> out_;
  Handover hand_;
  std::thread worker_;
  std::string filling_;  // the caller's piece
  bool failed_ = false;  // under hand_.mutex
  std::string failedWith_;
  bool alone_ = false;
};

}  // namespace

std::unique_ptr<ByteReader> ReadingAhead(std::unique_ptr<ByteReader> in) {
  return std::make_unique<ReadAhead>(std::move(in));
}

std::unique_ptr<ByteWriter> WritingBehind(std::unique_ptr<ByteWriter> out) {
  return std::make_unique<WriteBehind>(std::move(out));
}

}  // namespace veldmask
