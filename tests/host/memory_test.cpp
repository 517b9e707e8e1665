// A 1 GiB download and a 1 GiB upload pass through a worker whose peak
// resident size stays under 32 MiB: both are streamed, never held whole.
#include <fcntl.h>
#include <unistd.h>

#include "host_fixture.h"

namespace {

// Each test sends one small call first, notes the single worker's peak resident size, moves 1 GiB
// through it and hands the peaks from before and after to ExpectBounded. The worker's pid is
// looked up again for each reading, so the two figures belong together only while the same process
// serves.
const unsigned long long kGiB = 1ULL << 30;
const long kBoundKiB = 32 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds carry shadow memory of their own: there the bound is on
// the growth during the transfer.
const bool kAbsoluteBound = false;
#else
const bool kAbsoluteBound = true;
#endif

class HostMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.Start(1); }
  long WorkerPeakKiB() {
    std::vector<pid_t> workers = host_.Workers();
    EXPECT_EQ(1u, workers.size());
    // With no worker the result is -1, which ExpectBounded turns down because it wants a peak
    // above 0.
    return workers.empty() ? -1 : hosttest::PeakKiB(workers[0]);
  }
  void ExpectBounded(long beforeKiB, long afterKiB, const char* what) {
    ASSERT_GT(afterKiB, 0) << what;
    printf("%s: worker peak %ld KiB before, %ld KiB after\n", what, beforeKiB, afterKiB);
    if (kAbsoluteBound) {
      EXPECT_LT(afterKiB, kBoundKiB) << what << ": worker peak " << afterKiB << " KiB";
    } else {
      // A peak of 300000 KiB before and 320000 after passes here: the growth is 20000, under
      // 32768, though the peak itself is far above it.
      EXPECT_LT(afterKiB - beforeKiB, kBoundKiB)
          << what << ": worker peak grew by " << afterKiB - beforeKiB << " KiB";
    }
  }
  hosttest::Host host_;
};

TEST_F(HostMemoryTest, GibibyteDownloadIsStreamed) {
  const char path[] = "/tmp/sparse-download";
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kGiB)));  // sparse: no real disk use
  close(fd);
  // This call comes before the baseline, so what the worker allocates for its first request
  // already counts in `before`.
  host_.Call("Test.Host", 1, "facts");
  long before = WorkerPeakKiB();
  hosttest::HttpReply reply = host_.GetCounted(
      "/webapi/entry.cgi?" +
          hosttest::Form(
              {{"api", "Test.Host"}, {"version", "1"}, {"method", "download"}, {"path", path}}),
      {host_.Bearer()});
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(kGiB, reply.bodyBytes);
  EXPECT_NE(std::string::npos, reply.headers.find("Content-Length: 1073741824")) << reply.headers;
  EXPECT_NE(std::string::npos,
            reply.headers.find("content-disposition: attachment; filename=debug.dat"))
      << reply.headers;
  ExpectBounded(before, WorkerPeakKiB(), "download");
  unlink(path);
}

TEST_F(HostMemoryTest, GibibyteUploadIsStreamedToDisk) {
  host_.Call("Test.Host", 1, "facts");
  long before = WorkerPeakKiB();
  hosttest::HttpReply reply = host_.PostZeros(
      {{"api", "Test.Host"}, {"version", "1"}, {"method", "upload_size"}}, kGiB, {host_.Bearer()});
  Json::Value answer = reply.Json();
  ASSERT_TRUE(answer["success"].asBool()) << reply.status << " " << reply.body;
  // The handler takes this size from stat on the stored upload, so a match shows that the whole
  // body reached the disk.
  EXPECT_EQ(static_cast<Json::Int64>(kGiB), answer["data"]["size"].asInt64());
  ExpectBounded(before, WorkerPeakKiB(), "upload");
}

}  // namespace
