// The identity scope puts every part of the identity back.
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/identity.h>

namespace {

TEST(IdentityTest, ScopeRestoresUmaskAndIds) {
  veldos::Identity before;
  ASSERT_TRUE(veldos::ReadIdentity(&before).Ok());
  {
    veldos::IdentityScope scope;
    ASSERT_TRUE(scope.Saved());
    umask(077);
    EXPECT_FALSE(scope.Restored());
    if (geteuid() == 0) {
      // Inside the sandbox a user namespace may map root alone; switch to
      // a mapped user when there is one.
      if (scope.BecomeUser(65534).Ok()) {
        EXPECT_EQ(geteuid(), 65534u);
        EXPECT_EQ(getuid(), 65534u);
      }
      if (veldos::SetEffectiveGid(0).Ok()) {
        EXPECT_EQ(getegid(), 0u);
      }
    }
  }
  veldos::Identity after;
  ASSERT_TRUE(veldos::ReadIdentity(&after).Ok());
  EXPECT_EQ(after.ruid, before.ruid);
  EXPECT_EQ(after.euid, before.euid);
  EXPECT_EQ(after.suid, before.suid);
  EXPECT_EQ(after.egid, before.egid);
  EXPECT_EQ(after.groups, before.groups);
  EXPECT_EQ(after.umask, before.umask);
}

// A user the system does not know: nothing changes, and the failure says
// whom it was about.
TEST(IdentityTest, UnknownUserIsNamedInTheFailure) {
  veldos::Identity before;
  ASSERT_TRUE(veldos::ReadIdentity(&before).Ok());
  veldos::IdentityScope scope;
  ASSERT_TRUE(scope.Saved());
  veldos::Status became = scope.BecomeUser(3999999);
  EXPECT_EQ(became.Errno(), ENOENT);
  EXPECT_EQ(became.ToString(), "cannot switch to: uid 3999999: No such file or directory");
  EXPECT_EQ(geteuid(), before.euid);
  EXPECT_TRUE(scope.Restored());
}

}  // namespace
