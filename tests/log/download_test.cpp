// Log download: the path check on resolved paths and the file served through
// a recording download sink.
#include "log/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/archives/archive_name.h"
#include "log_test_support.h"
#include "module/SupportForm.h"

namespace {

using supportform::logs::IsServableArchive;

// Records what the handler sends instead of writing it to a client.
class RecordingSink : public VELD::DownloadSink {
 public:
  // With `succeed` false, SendFile still records the data and counts the call, then reports
  // failure, so a test can drive the handler's path for a broken transfer.
  explicit RecordingSink(bool succeed = true) : succeed_(succeed) {}
  void SetHeader(const std::string& name, const std::string& value) override {
    headers.emplace_back(name, value);
  }
  // The sink owns `fd` from here and closes it itself. It sizes the buffer from the caller's
  // `length` and reads from offset 0, wherever the descriptor stands.
  bool SendFile(int fd, unsigned long long length) override {
    std::string data(length, '\0');
    ssize_t n = pread(fd, &data[0], length, 0);
    close(fd);
    // Cuts the buffer to what was really read: a short read leaves no NUL padding, and a failed
    // one (-1) leaves an empty body.
    body = data.substr(0, n > 0 ? n : 0);
    ++sends;
    return succeed_;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int sends = 0;

 private:
  bool succeed_;
};

// The handler finds its sink through a global pointer rather than a parameter, so each test
// registers this fixture's sink before it calls Download.
class DownloadTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    MountVolume(1, 32ULL * 1024 * 1024);
    VELD::SetCurrentDownloadSink(&sink_);
  }
  void TearDown() override {
    // Unregistered before the fixture goes away, since the global pointer would otherwise outlive
    // `sink_`. This also drops a local sink that a test registered instead.
    VELD::SetCurrentDownloadSink(nullptr);
    DeviceTest::TearDown();
  }
  static std::unique_ptr<veldtest::HandlerResult> Download(const std::string& path) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    return veldtest::CallHandler(SupportFormDownloadLog, params);
  }
  RecordingSink sink_;
};

TEST_F(DownloadTest, ServesArchiveAsDebugDat) {
  const std::string archive = "/volume1/@tmp/SupportFormAttach1234.zip";
  // The explicit length is the 4 signature bytes plus the 13 characters of " bundle bytes", 17 in
  // all; it must change together with the literal.
  veldtest::WriteFile(archive, std::string("PK\x03\x04 bundle bytes", 17));
  auto r = Download(archive);
  // A served file is itself the reply, so the handler must leave no JSON answer and must have
  // switched the normal output off.
  EXPECT_FALSE(r->response.IsAnswered()) << r->answer.toStyledString();
  EXPECT_FALSE(r->response.IsOutputEnabled());
  ASSERT_EQ(1, sink_.sends);
  EXPECT_EQ(std::string("PK\x03\x04 bundle bytes", 17), sink_.body);
  // Compares the whole list, so an additional header fails too. The outer parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"content-disposition", "attachment; filename=debug.dat"}}),
            sink_.headers);
  EXPECT_TRUE(veldtest::Exists(archive)) << "the archive stays";
}

TEST_F(DownloadTest, AcceptedLocations) {
  // One path for each base directory, then a spelling with "./" that names the same file as the
  // one before it.
  for (const char* path :
       {"/volume1/@tmp/SupportFormAttach1234.zip", "/root/@tmp/SupportFormAttach5.zip",
        "/tmp/@tmp/SupportFormAttach6.zip", "/tmp/@tmp/./SupportFormAttach6.zip"}) {
    SCOPED_TRACE(path);
    veldtest::WriteFile(path, "zip");
    std::optional<std::string> resolved = VerifyLogPath(path);
    ASSERT_TRUE(resolved.has_value()) << veldtest::Syslog().Dump();
    // realpath needs room for PATH_MAX bytes, which is 4096 on Linux.
    char real[4096];
    ASSERT_TRUE(realpath(path, real));
    // The check hands back the resolved path, not the one it was given:
    // "/tmp/@tmp/./SupportFormAttach6.zip" must come back without the "./".
    EXPECT_EQ(real, *resolved);
  }
}

TEST_F(DownloadTest, RefusesPathsOutsideTheWorkAreas) {
  // These files really exist, so their refusal must come from the pattern and not from a path that
  // fails to resolve.
  veldtest::WriteFile("/volume01/@tmp/SupportFormAttach1234.zip", "zip");
  veldtest::WriteFile("/volume1/other/file", "other");
  // Files below a base that the module did not make as an archive: a
  // look-alike directory, the raw files of a collection in progress, the
  // upload bundle, and names that only start like an archive.
  veldtest::WriteFile("/volume1/@tmp/SupportFormAttachEvil/x", "x");
  veldtest::WriteFile("/volume1/@tmp/SupportFormAttach4321/txo/messages", "raw");
  veldtest::WriteFile("/volume1/@tmp/debug.dat", "upload");
  veldtest::WriteFile("/root/@tmp/SupportFormAttach7.zip.old", "old");
  veldtest::MakeDirs("/tmp/@tmp");
  // The link's own name is a valid archive name; only a check on the resolved target can refuse
  // it.
  ASSERT_EQ(0, symlink("/etc/passwd", "/tmp/@tmp/SupportFormAttach9.zip"));
  struct Case {
    std::string path;
    std::vector<std::string> messages;  // after "main:<line> "
  } cases[] = {
      {"/volume01/@tmp/SupportFormAttach1234.zip",
       {"fail to match the file patterm, path: /volume01/@tmp/SupportFormAttach1234.zip"}},
      {"/volume1/other/file", {"fail to match the file patterm, path: /volume1/other/file"}},
      {"/volume1/@tmp/SupportFormAttachEvil/x",
       {"fail to match the file patterm, path: /volume1/@tmp/SupportFormAttachEvil/x"}},
      {"/volume1/@tmp/SupportFormAttach4321/txo/messages",
       {"fail to match the file patterm, path: /volume1/@tmp/SupportFormAttach4321/txo/messages"}},
      {"/volume1/@tmp/debug.dat",
       {"fail to match the file patterm, path: /volume1/@tmp/debug.dat"}},
      {"/root/@tmp/SupportFormAttach7.zip.old",
       {"fail to match the file patterm, path: /root/@tmp/SupportFormAttach7.zip.old"}},
      {"/tmp/@tmp/../../etc/passwd", {"fail to match the file patterm, path: /etc/passwd"}},
      {"/tmp/@tmp/SupportFormAttach9.zip", {"fail to match the file patterm, path: /etc/passwd"}},
      {"", {"fail to get real path: , [No such file or directory]"}},
      {"/tmp/@tmp/SupportFormAttach404.zip",
       {"fail to get real path: /tmp/@tmp/SupportFormAttach404.zip, [No such file or directory]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, a message left by an earlier case could satisfy the checks below.
    Log().Clear();
    auto r = Download(c.path);
    EXPECT_EQ(SF_ERR_FAILED, r->response.GetErrorCode());
    EXPECT_TRUE(r->response.IsOutputEnabled());
    for (const std::string& m : c.messages) EXPECT_TRUE(Log().HasUnit("main", m)) << Log().Dump();
    // The handler's message carries the path as requested, while the pattern message carries the
    // resolved one: "/tmp/@tmp/../../etc/passwd" here, "/etc/passwd" there.
    EXPECT_TRUE(Log().HasUnit("main", "fail to verify the path: " + c.path)) << Log().Dump();
  }
  EXPECT_EQ(0, sink_.sends);
}

// Needs no device fixture: the paths are judged as text, and none of these files is created. The
// false rows each break one part of the form, such as missing digits, a leading zero in the volume
// number, or a number too large for 32 bits.
TEST(ServableArchiveTest, OnlyBundleArchivesInTheBases) {
  struct Case {
    const char* path;
    bool servable;
  } cases[] = {
      {"/volume1/@tmp/SupportFormAttach1234.zip", true},
      {"/volume12/@tmp/SupportFormAttach1.zip", true},
      {"/root/@tmp/SupportFormAttach5.zip", true},
      {"/tmp/@tmp/SupportFormAttach6.zip", true},
      {"/volume1/@tmp/SupportFormAttach.zip", false},
      {"/volume1/@tmp/SupportFormAttach12a.zip", false},
      {"/volume1/@tmp/SupportFormAttach12.zip/x", false},
      {"/volume1/@tmp/SupportFormAttach12.ZIP", false},
      {"/volume1/@tmp/SupportFormAttach12", false},
      {"/volume1/@tmp/SupportFormAttach12/txo/messages", false},
      {"/volume1/@tmp/SupportFormAttachEvil/x", false},
      {"/volume1/@tmp/sub/SupportFormAttach12.zip", false},
      {"/volume1/@tmp/debug.dat", false},
      {"/volume01/@tmp/SupportFormAttach1.zip", false},
      {"/volume-1/@tmp/SupportFormAttach1.zip", false},
      {"/volume/@tmp/SupportFormAttach1.zip", false},
      {"/volume99999999999/@tmp/SupportFormAttach1.zip", false},
      {"/volume1/tmp/SupportFormAttach1.zip", false},
      {"/root/@tmpX/SupportFormAttach1.zip", false},
      {"/x/root/@tmp/SupportFormAttach1.zip", false},
      {"root/@tmp/SupportFormAttach1.zip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.servable, IsServableArchive(c.path)) << c.path;
  // The first 32 characters alone are a valid archive path; the NUL and "x" make 34. A check that
  // stopped at the NUL, as C string functions do, would accept it.
  EXPECT_FALSE(IsServableArchive(std::string("/tmp/@tmp/SupportFormAttach1.zip\0x", 34)));
}

TEST_F(DownloadTest, RefusesWhatIsNoRegularFileWithoutHanging) {
  const std::string dir = "/tmp/@tmp/SupportFormAttach77.zip";
  const std::string fifo = "/tmp/@tmp/SupportFormAttach78.zip";
  // /tmp is mounted nodev in the sandbox; /root is not.
  const std::string device = "/root/@tmp/SupportFormAttach79.zip";
  // Also creates /tmp/@tmp, which mkfifo below needs.
  veldtest::MakeDirs(dir);
  veldtest::MakeDirs("/root/@tmp");
  // A plain read-only open of a FIFO without a writer blocks, so a handler that opened it that way
  // would hang this test.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  bool haveDevice = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {{dir, "Is a directory"}, {fifo, "Invalid argument"}, {device, "Invalid argument"}};
  for (const Case& c : cases) {
    if (c.path == device && !haveDevice) continue;  // no mknod right in this sandbox
    SCOPED_TRACE(c.path);
    Log().Clear();
    auto r = Download(c.path);
    EXPECT_EQ(SF_ERR_FAILED, r->response.GetErrorCode());
    EXPECT_TRUE(Log().HasUnit("main", "fail to open " + c.path + " [" + c.error + "]"))
        << Log().Dump();
  }
  EXPECT_EQ(0, sink_.sends);
}

TEST_F(DownloadTest, RefusesUnreadableFile) {
  // Run the handler as an unprivileged user: root could read anything.
  const std::string archive = "/tmp/@tmp/SupportFormAttach80.zip";
  veldtest::WriteFile(archive, "secret", 0600);
  // Lets the unprivileged user pass through the directory, so the path still resolves and the
  // refusal comes from opening the 0600 file.
  ASSERT_EQ(0, chmod("/tmp/@tmp", 0755));
  // Dropping all three ids cannot be undone, so it happens in a child and the test process stays
  // root.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after the user ids are dropped the process may no longer
    // change it. Exit status 2 tells a failed setup from a failed check, which gives 1.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto r = Download(archive);
    // The child's `sink_` is its own copy, so the verdict travels by exit status. _exit also keeps
    // the child from running the fixture's teardown.
    _exit(r->response.GetErrorCode() == SF_ERR_FAILED && sink_.sends == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The line was logged by another process, so the test waits for it instead of looking once.
  EXPECT_TRUE(Log().WaitUnit("main", "fail to open " + archive + " [Permission denied]", 2000))
      << Log().Dump();
}

TEST_F(DownloadTest, FailedSendIsLoggedWithoutErrorAnswer) {
  const std::string archive = "/volume1/@tmp/SupportFormAttach1.zip";
  veldtest::WriteFile(archive, "zip");
  RecordingSink failing(false);
  // Replaces the sink that SetUp registered, for this test only.
  VELD::SetCurrentDownloadSink(&failing);
  auto r = Download(archive);
  // A failed send leaves the response unanswered just as a good one does; the log line is what
  // tells them apart.
  EXPECT_FALSE(r->response.IsAnswered());
  EXPECT_TRUE(Log().HasUnit("main", "Failed to upload debug.dat: [" + archive + "]"))
      << Log().Dump();
}

}  // namespace
