// A masked tree's file and folder names: renamed on disk to their masked
// names, apart from each other, and listed for the mapping.
#include "tree_names.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include "harness.h"

namespace {

using veldmask::ItemKind;

// The tests build their tree here; one of them also uses a sibling path made of this name plus
// "-ro".
const char kTree[] = "/root/named";

class TreeNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(veldtest::InsideSandbox());
    // A run that was killed may have left a tree behind. Stray entries would show up in the names
    // map, which is compared whole.
    veldtest::RemoveAll(kTree);
  }
  void TearDown() override { veldtest::RemoveAll(kTree); }

  // Writes a file at a path relative to kTree, making its folders first.
  // "txo/nas-vx420/jsmith.log" needs /root/named/txo/nas-vx420, which is the text before the last
  // slash. A name without a folder gets kTree itself as its parent.
  static void Plant(const std::string& rel, const std::string& text = "x\n") {
    std::string path = std::string(kTree) + "/" + rel;
    veldtest::MakeDirs(path.substr(0, path.rfind('/')));
    veldtest::WriteFile(path, text);
  }
};

// Checks the result twice: the returned map from old to new names, and the files on disk, whose
// distinct contents show which original ended up under which name.
TEST_F(TreeNamesTest, EveryEntryGetsItsMaskedNameAndNoTwoMeet) {
  veldmask::TextMasker masker({{ItemKind::kHost, "nas-vx420"}, {ItemKind::kUser, "jsmith"}});
  ASSERT_TRUE(masker.ok());
  veldmask::TokenTable table;
  veldmask::TokenCache tokens(table);
  veldmask::ItemCounts counts{};
  // Numbered first, as the tree's text numbers them before its names.
  std::string text = "10.0.0.7 10.0.0.8";
  std::string masked;
  masker.Mask(text, tokens, masked, counts);
  ASSERT_EQ("ip-0001 ip-0002", masked);

  // The next three files compete for one name: both spellings of the address mask to ip-0001.log,
  // and a file of that name already stands there. A plain rename onto it would destroy its
  // content.
  Plant("txo/10.0.0.7.log", "first\n");
  Plant("txo/ip-0001.log", "already named like a token\n");
  Plant("txo/10.0.0.007.log", "the same address, padded\n");
  Plant("txo/10.0.0.8.log", "second\n");
  Plant("txo/nas-vx420/jsmith.log", "nested\n");
  Plant("txo/plain.log", "no item\n");
  // Named as the renaming's own temporary names might be: never replaced.
  Plant("txo/.veld-renaming-2-0", "a collector's file\n");
  Plant("txo/.veld-renaming-3-0", "another\n");
  Plant("txo/current.masked-link-0", "and one named like a masked link's first name\n");
  std::string many;  // 30 short addresses: the masked name outgrows a file name
  for (int i = 0; i < 30; ++i) many += "u" + std::to_string(i % 10) + "@b.io_";
  Plant("txo/" + many, "long\n");
  // The link's text holds a folder name and a file name that both change, so it would dangle if
  // only the entries were renamed.
  ASSERT_EQ(0, symlink("nas-vx420/jsmith.log", (std::string(kTree) + "/txo/current").c_str()));

  veldmask::TreeNames names;
  std::string error;
  ASSERT_EQ(0, veldmask::MaskTreeNames(kTree, masker, tokens, counts, names, error)) << error;
  // "10.0.0.007.log" sorts before "10.0.0.7.log" and gets the plain ip-0001.log; the other becomes
  // ip-0001~2.log. The file first called ip-0001.log gets a new token, ip-0003, because 1 and 2
  // went to the addresses in the text.
  const std::map<std::string, std::string> expected = {
      {"txo", "txo"},
      {"txo/.veld-renaming-2-0", "txo/.veld-renaming-2-0"},
      {"txo/.veld-renaming-3-0", "txo/.veld-renaming-3-0"},
      {"txo/current.masked-link-0", "txo/current.masked-link-0"},
      {"txo/10.0.0.7.log", "txo/ip-0001~2.log"},
      {"txo/10.0.0.007.log", "txo/ip-0001.log"},
      {"txo/10.0.0.8.log", "txo/ip-0002.log"},
      {"txo/current", "txo/current"},
      {"txo/ip-0001.log", "txo/ip-0003.log"},
      {"txo/nas-vx420", "txo/host-01"},
      {"txo/nas-vx420/jsmith.log", "txo/host-01/user-01.log"},
      {"txo/plain.log", "txo/plain.log"},
  };
  // Taken out of the map and checked by its properties instead of an exact name. If the key were
  // missing, operator[] would give an empty string, which fails the "txo/mail-" check.
  std::string longName = names["txo/" + many];
  names.erase("txo/" + many);
  EXPECT_EQ(expected, names);
  EXPECT_EQ(0u, longName.find("txo/mail-"));
  // NAME_MAX limits a single path component, so the 4 bytes of "txo/" are not counted.
  EXPECT_LE(longName.size() - 4, size_t(NAME_MAX));
  EXPECT_EQ(std::string::npos, longName.find("@b.io")) << longName;
  EXPECT_EQ("long\n", veldtest::ReadFile(std::string(kTree) + "/" + longName));
  const std::map<std::string, std::string> contents = {
      {"txo/ip-0001~2.log", "first\n"},
      {"txo/ip-0001.log", "the same address, padded\n"},
      {"txo/ip-0003.log", "already named like a token\n"},
      {"txo/ip-0002.log", "second\n"},
      {"txo/host-01/user-01.log", "nested\n"},
      {"txo/plain.log", "no item\n"},
      {"txo/.veld-renaming-2-0", "a collector's file\n"},
      {"txo/.veld-renaming-3-0", "another\n"},
      {"txo/current.masked-link-0", "and one named like a masked link's first name\n"},
      {"txo/current", "nested\n"},  // the link follows its target's new name
  };
  for (const auto& file : contents) {
    EXPECT_EQ(file.second, veldtest::ReadFile(std::string(kTree) + "/" + file.first)) << file.first;
  }
  // readlink writes no terminating null. The zeroed buffer and the size less one leave a zero byte
  // after the text for the string comparison.
  char target[256] = {0};
  ASSERT_LT(0, readlink((std::string(kTree) + "/txo/current").c_str(), target, sizeof(target) - 1));
  EXPECT_STREQ("host-01/user-01.log", target);
  EXPECT_FALSE(veldtest::Exists(std::string(kTree) + "/txo/nas-vx420"));
}

// Names that mask alike and are as long as a name may be: the one that is
// numbered is cut to fit, its "~2" and suffix kept.
TEST_F(TreeNamesTest, ALongNameThatMustBeNumberedIsCutToFit) {
  veldmask::TextMasker masker({{ItemKind::kUser, "jsmith"}});
  veldmask::TokenTable table;
  veldmask::TokenCache tokens(table);
  veldmask::ItemCounts counts{};
  // With NAME_MAX at 255 the tail is 1 + 243 + 4 = 248 bytes. The planted names have 254, and
  // "user-01" plus the tail has exactly 255, leaving no room for "~2".
  const std::string tail = "-" + std::string(NAME_MAX - 12, 'x') + ".log";  // "user-01" fills it
  Plant("JSMITH" + tail, "upper\n");
  Plant("jsmith" + tail, "lower\n");
  veldmask::TreeNames names;
  std::string error;
  ASSERT_EQ(0, veldmask::MaskTreeNames(kTree, masker, tokens, counts, names, error)) << error;
  const std::string first = names["JSMITH" + tail], second = names["jsmith" + tail];
  // Both spellings of the user give user-01. The upper-case name, first in byte order, keeps the
  // uncut form.
  EXPECT_EQ("user-01" + tail, first);
  EXPECT_EQ(size_t(NAME_MAX), second.size());
  EXPECT_EQ(0u, second.find("user-01-xxx"));
  // "~2.log" is 6 bytes and must end the name. To stay at 255 bytes, the run of x gives up two.
  EXPECT_EQ(second.size() - 6, second.rfind("~2.log")) << second;
  EXPECT_EQ("upper\n", veldtest::ReadFile(std::string(kTree) + "/" + first));
  EXPECT_EQ("lower\n", veldtest::ReadFile(std::string(kTree) + "/" + second));
}

TEST_F(TreeNamesTest, AFolderThatCannotBeRenamedFailsWithItsPath) {
  veldmask::TextMasker masker({{ItemKind::kHost, "nas-vx420"}});
  veldmask::TokenTable table;
  veldmask::TokenCache tokens(table);
  veldmask::ItemCounts counts{};
  Plant("nas-vx420/messages");
  // A read-only bind of the tree: nothing in it can be renamed.
  veldtest::MakeDirs(std::string(kTree) + "-ro");
  // A read-only mount refuses renames even to root, whom file permissions would not stop.
  ASSERT_EQ(0, veldtest::RunProgram(
                   {"/bin/mount", "--bind", "-o", "ro", kTree, std::string(kTree) + "-ro"}));
  veldmask::TreeNames names;
  std::string error;
  // EXPECT, not ASSERT, so that a failed check still reaches the unmounting below.
  EXPECT_EQ(-1, veldmask::MaskTreeNames(std::string(kTree) + "-ro", masker, tokens, counts, names,
                                        error));
  EXPECT_EQ(std::string(kTree) + "-ro/nas-vx420: cannot rename: Read-only file system", error);
  // Unmounted before removal, since until then the path shows the read-only tree. TearDown removes
  // only kTree, so this test clears its own mount point.
  veldtest::RunProgram({"/bin/umount", std::string(kTree) + "-ro"});
  veldtest::RemoveAll(std::string(kTree) + "-ro");
}

}  // namespace
