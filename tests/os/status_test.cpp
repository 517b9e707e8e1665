// The platform's error shape: what could not be done, to what, and why.
#include <errno.h>
#include <gtest/gtest.h>
#include <veld/os/status.h>

#include <string>
#include <utility>

namespace {

TEST(StatusTest, OkAndFailuresReadAsTheySay) {
  struct Case {
    const char* name;
    veldos::Status status;
    bool ok;
    int err;
    const char* subject;
    const char* text;
  };
  // The text joins sentence, subject and system reason with colons. An empty subject drops out
  // along with its colon, as in "cannot fork: Resource temporarily unavailable".
  const Case kCases[] = {
      {"ok", veldos::Status(), true, 0, "", "ok"},
      {"errno with a path", veldos::Status::Error(ENOSPC, "cannot write", "/etc/veldinfo.conf"),
       false, ENOSPC, "/etc/veldinfo.conf",
       "cannot write: /etc/veldinfo.conf: No space left on device"},
      {"a program", veldos::Status::Error(ENOENT, "cannot start the program", "/usr/bin/none"),
       false, ENOENT, "/usr/bin/none",
       "cannot start the program: /usr/bin/none: No such file or directory"},
      {"no subject", veldos::Status::Error(EAGAIN, "cannot fork", ""), false, EAGAIN, "",
       "cannot fork: Resource temporarily unavailable"},
      // A failure without a cause still fails, with a cause that says so.
      {"errno 0", veldos::Status::Error(0, "cannot read", "/x"), false, EIO, "/x",
       "cannot read: /x: Input/output error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.Ok(), c.ok);
    EXPECT_EQ(c.status.Errno(), c.err);
    EXPECT_EQ(c.status.Subject(), c.subject);
    EXPECT_EQ(c.status.ToString(), c.text);
  }
}

// Code that logs with %m right after a failed call keeps reading the
// failure's number.
TEST(StatusTest, MakingAFailureSetsErrno) {
  // Cleared first, so that EROFS can have come only from making the Status.
  errno = 0;
  veldos::Status failed = veldos::Status::Error(EROFS, "cannot write", "/ro");
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  // An ok status must leave errno alone, or it would wipe out the number of an earlier failure.
  veldos::Status ok;
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(ok.Ok());
}

TEST(StatusTest, CopiesMovesAndAnotherSubject) {
  veldos::Status original = veldos::Status::Error(EIO, "cannot sync", "/a/.b.XYZ");
  veldos::Status copy = original;
  EXPECT_EQ(copy.ToString(), original.ToString());
  // About returns a new Status with the same sentence and errno. That lets a failure on a
  // temporary file be reported under the name the caller knows.
  veldos::Status renamed = original.About("/a/b");
  EXPECT_EQ(renamed.ToString(), "cannot sync: /a/b: Input/output error");
  EXPECT_EQ(original.Subject(), "/a/.b.XYZ") << "the original keeps its subject";
  veldos::Status moved = std::move(copy);
  EXPECT_EQ(moved.Errno(), EIO);
  EXPECT_TRUE(veldos::Status().About("/x").Ok()) << "ok stays ok, about anything";
  // Assigning to the moved-from status makes it usable again; it is not read between the move and
  // this line.
  copy = moved;
  EXPECT_EQ(copy.Subject(), "/a/.b.XYZ");
  // Replacing a failure with ok must clear the failure it held.
  copy = veldos::Status();
  EXPECT_TRUE(copy.Ok());
  // Ok costs one null pointer.
  EXPECT_EQ(sizeof(veldos::Status), sizeof(void*));
}

TEST(StatusTest, ResultHoldsAValueOrWhyNot) {
  // A Result converts implicitly from a value or from a failed Status, so a function can return
  // either one directly.
  veldos::Result<int> value = 42;
  ASSERT_TRUE(value.Ok());
  EXPECT_EQ(value.value(), 42);
  EXPECT_TRUE(value.status().Ok());
  veldos::Result<std::string> none = veldos::Status::Error(ENOENT, "cannot open", "/missing");
  EXPECT_FALSE(none.Ok());
  // The errno and subject come through the Result unchanged.
  EXPECT_EQ(none.status().Errno(), ENOENT);
  EXPECT_EQ(none.status().Subject(), "/missing");
}

}  // namespace
