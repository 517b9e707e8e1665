// Masked bundles: items planted by a real collector in text, mixed-encoding,
// long-line and binary files, packed by the device's zip and read back with
// Debian's unzip.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <set>

#include "log/bundle.h"
#include "log_test_support.h"

namespace {

using logtest::kSystemLogCollector;
using logtest::ZipFileEntries;

const char kPlanted[] = "/root/planted";
const char kUnzipped[] = "/root/unzipped";

// Every planted original; each must be gone from the masked files.
const std::vector<std::string> kOriginals = {
    "10.0.0.7",
    "192.168.1.20",
    "fe80::1ff:fe23:4567:890a",
    "00:11:32:ab:cd:ef",
    "jsmith@example.lan",
    "nas-vx420",
    "example.lan",
    "corp.example",
    "2251VXD07A31",
    "CSN-88120",
    "2251VXD07B77",
    "OCSN-4410",
    "WD-WCC4N1234567",
    "jsmith",
    "staff-eng",
    "familyphotos",
    "trip2019",
    "IMG_0412.JPG",
};

std::string ItemLine() {
  return "Dec 23 10:00:01 nas-vx420 sshd: jsmith (staff-eng) from 10.0.0.7 via 192.168.1.20 "
         "fe80::1ff:fe23:4567:890a mac 00:11:32:ab:cd:ef mail jsmith@example.lan host "
         "nas-vx420.example.lan search corp.example sn 2251VXD07A31 CSN-88120 2251VXD07B77 "
         "OCSN-4410 Serial Number: WD-WCC4N1234567 file /volume1/familyphotos/trip2019/"
         "IMG_0412.JPG\n";
}

std::string LongLine() {
  std::string filler;
  while (filler.size() < (2u << 20)) filler += "kernel: md2: resync progress ";
  std::string items = ItemLine();
  items.pop_back();
  return items + " " + filler + items + " " + filler + items + "\n";
}

const std::string kBinary = std::string(
                                "\x7f"
                                "ELF\x02\x01\x01\0\0\0",
                                10) +
                            "10.0.0.7 nas-vx420 2251VXD07A31" + std::string(64, '\0');

std::vector<std::string> FilesBelow(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> files;
  veldos::UniqueDir d = veldos::OpenDirectory(dir.c_str());
  while (d.Valid()) {
    struct dirent* de = readdir(d.Get());
    if (!de) break;
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (de->d_type == DT_DIR) {
      for (const std::string& f : FilesBelow(dir + "/" + name, r)) files.push_back(f);
    } else {
      files.push_back(r);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsGz(const std::string& path) {
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// A file's text, unpacked when it is a .gz.
std::string ReadBack(const std::string& path) {
  if (!IsGz(path)) return veldtest::ReadFile(path);
  std::string text;
  EXPECT_EQ(0, veldtest::RunProgram({"/bin/gzip", "-dc", path}, &text)) << path;
  return text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Replaces every token of `mapping` in `text` by its original, longest
// tokens first so that one never eats into another.
std::string Unmask(std::string text, const Json::Value& mapping) {
  std::vector<std::string> tokens = mapping.getMemberNames();
  std::sort(tokens.begin(), tokens.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& token : tokens) {
    std::string original = mapping[token]["original"].asString();
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + original.size())) {
      text.replace(at, token.size(), original);
    }
  }
  return text;
}

// Removes txo/vanishing.log just as the masker opens it: the file was listed
// and is gone when it is read.
class VanishingEnv : public veldos::EnvWrapper {
 public:
  int OpenAt(int dirFd, const char* path, int flags, mode_t mode) override {
    if (std::string(path).find("/txo/vanishing.log") != std::string::npos) unlink(path);
    return EnvWrapper::OpenAt(dirFd, path, flags, mode);
  }
};

class MaskBundleTest : public logtest::CollectorsTest {
 protected:
  void SetUp() override {
    CollectorsTest::SetUp();
    SetDeviceFact("serial_number", "2251VXD07A31");
    SetDeviceFact("custom_serial_number", "CSN-88120");
    SetDeviceFact("original_serial_number", "2251VXD07B77");
    SetDeviceFact("original_custom_serial_number", "OCSN-4410");
    veldtest::WriteFile("/etc/hostname", "nas-vx420.example.lan\n");
    veldtest::WriteFile("/etc/resolv.conf", "search corp.example\n");
    AppendOnce("/etc/passwd", "jsmith:x:1026:100:J Smith:/var/services/homes/jsmith:/bin/sh\n");
    AppendOnce("/etc/group", "staff-eng:x:1050:jsmith\n");
    veldtest::RemoveAll(kPlanted);
    veldtest::RemoveAll(kUnzipped);
    veldtest::StandinSpec copy;
    copy.script =
        std::string("for d; do :; done; mkdir -p \"$d\" && cp -R ") + kPlanted + "/. \"$d\"/";
    systemCollector_.Update(copy);
  }
  static void AppendOnce(const std::string& file, const std::string& line) {
    std::string text = veldtest::ReadFile(file);
    if (text.find(line) == std::string::npos) veldtest::WriteFile(file, text + line);
  }
  static std::string OwnBundle() {
    return "/volume1/@tmp/SupportFormUpload" + std::to_string(getpid()) + "/debug.dat";
  }
  static std::string OwnWorkDir() {
    return "/volume1/@tmp/SupportFormAttach" + std::to_string(getpid());
  }
};

TEST_F(MaskBundleTest, NoPlantedItemLeavesAndTheMappingGivesEachBack) {
  std::map<std::string, std::string> planted = {
      {"txo/messages", "boot\n" + ItemLine() + "again " + ItemLine()},
      {"txo/mixed.log", "\xe9t\xe9 caf\xc3\xa9\r\n" + ItemLine() + "\xff\xfe\r\n" +
                            "serial=WD-WCC4N1234567 user jsmith \xc3\xbc 10.0.0.7\xe9\r\n"},
      {"txo/long.log", LongLine()},
      {"txo/messages.1.gz", "rotated " + ItemLine()},  // compressed by gzip below
  };
  // The system collector copies the planted tree into its directory, txo/.
  for (const auto& file : planted) {
    std::string path = std::string(kPlanted) + file.first.substr(3);
    if (!IsGz(path)) {
      veldtest::WriteFile(path, file.second);
      continue;
    }
    std::string plain = path.substr(0, path.size() - 3);
    veldtest::WriteFile(plain, file.second);
    ASSERT_EQ(0, veldtest::RunProgram({"/bin/gzip", "-n", plain}));
  }
  veldtest::WriteFile(std::string(kPlanted) + "/core.bin", kBinary);
  const std::string broken = "\x1f\x8b not gzip after all, 10.0.0.7\n";
  veldtest::WriteFile(std::string(kPlanted) + "/broken.gz", broken);

  std::string out;
  ASSERT_EQ(0, PrepareUploadLogFile(out, "", Json::Value(true))) << Log().Dump();
  ASSERT_EQ(OwnBundle(), out);
  EXPECT_EQ(
      (std::vector<std::string>{"manifest.json", "txo/broken.gz", "txo/core.bin", "txo/long.log",
                                "txo/messages", "txo/messages.1.gz", "txo/mixed.log"}),
      ZipFileEntries(out))
      << "the mapping never goes inside";
  ASSERT_EQ(0, veldtest::RunProgram({"/usr/bin/unzip", "-q", out, "-d", kUnzipped}));

  EXPECT_EQ(0600u, ModeOf(out + ".mapping.json"));
  Json::Value mapping = veldtest::ParseJson(veldtest::ReadFile(out + ".mapping.json"))["tokens"];
  std::set<std::string> originals;
  for (const std::string& token : mapping.getMemberNames()) {
    EXPECT_TRUE(originals.insert(mapping[token]["original"].asString()).second)
        << "one token per item: " << mapping[token]["original"];
  }
  for (const std::string& original : kOriginals) {
    EXPECT_EQ(1u, originals.count(original)) << original << " has a token";
  }

  for (const auto& file : planted) {
    SCOPED_TRACE(file.first);
    std::string masked = ReadBack(std::string(kUnzipped) + "/" + file.first);
    for (const std::string& original : kOriginals) {
      EXPECT_EQ(std::string::npos, Lower(masked).find(Lower(original))) << original;
    }
    EXPECT_TRUE(Unmask(masked, mapping) == file.second) << "the mapping translates it back";
  }
  EXPECT_TRUE(veldtest::ReadFile(std::string(kUnzipped) + "/txo/core.bin") == kBinary)
      << "binary files are left as they are";

  EXPECT_EQ(0600u, ModeOf(out + ".manifest.json"));
  Json::Value manifest = veldtest::ParseJson(veldtest::ReadFile(out + ".manifest.json"));
  EXPECT_EQ(manifest,
            veldtest::ParseJson(veldtest::ReadFile(std::string(kUnzipped) + "/manifest.json")));
  std::map<std::string, Json::Value> byPath;
  for (const Json::Value& entry : manifest["files"]) byPath[entry["path"].asString()] = entry;
  EXPECT_EQ(6u, byPath.size());
  EXPECT_EQ("binary", byPath["txo/broken.gz"]["reason"].asString()) << "gzip that does not unpack";
  EXPECT_TRUE(veldtest::ReadFile(std::string(kUnzipped) + "/txo/broken.gz") == broken);
  EXPECT_TRUE(byPath["txo/messages.1.gz"]["masked"].asBool()) << "masked inside";
  EXPECT_FALSE(byPath["txo/core.bin"]["masked"].asBool());
  EXPECT_EQ("binary", byPath["txo/core.bin"]["reason"].asString());
  EXPECT_EQ(kBinary.size(), byPath["txo/core.bin"]["size"].asUInt64());
  EXPECT_TRUE(byPath["txo/messages"]["masked"].asBool());
  EXPECT_EQ(4u, byPath["txo/messages"]["items"]["ipv4"].asUInt()) << "two lines, two each";
  EXPECT_EQ(2u, byPath["txo/messages"]["items"]["disk_serial"].asUInt());
  EXPECT_EQ(veldtest::ReadFile(std::string(kUnzipped) + "/txo/messages").size(),
            byPath["txo/messages"]["size"].asUInt64());
  EXPECT_EQ(2u, manifest["distinct"]["ipv4"].asUInt());
  EXPECT_EQ(4u, manifest["distinct"]["serial"].asUInt());
  std::string text = manifest.toStyledString();
  for (const std::string& original : kOriginals) {
    EXPECT_EQ(std::string::npos, text.find(original)) << "the manifest holds counts only";
  }
}

TEST_F(MaskBundleTest, AnyFileThatCannotBeMaskedStopsTheBundle) {
  const std::string work = OwnWorkDir();
  VanishingEnv vanishing;
  veldos::FaultEnv failingWrites;
  struct Case {
    const char* name;
    std::string collector;  // extra shell code run in the collector's directory "$d"
    veldos::Env* env;       // the OS library's calls go here while the bundle is built
    Json::Value mask;
    std::string message;  // expected rest after "main:<line> "
  } cases[] = {
      {"unreadable file", "touch \"$d/locked.log\" && mount --bind /proc/1/mem \"$d/locked.log\"",
       nullptr, true, "fail to mask " + work + "/txo/locked.log: cannot read: Input/output error"},
      {"vanished after it was listed", "echo 10.0.0.9 > \"$d/vanishing.log\"", &vanishing, true,
       "fail to mask " + work + "/txo/vanishing.log: cannot read: No such file or directory"},
      {"no room for the masked copy", "head -c 80M /dev/zero > \"$d/fill.bin\" 2>/dev/null; true",
       nullptr, true,
       "fail to mask " + work +
           "/txo/messages: cannot write its masked copy: No space left on device"},
      {"write failure", "", &failingWrites, true,
       "fail to mask " + work + "/txo/messages: cannot write its masked copy: Input/output error"},
      {"mask is not a boolean", "", nullptr, "yes", "mask must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    veldtest::WriteFile(std::string(kPlanted) + "/messages", "from 10.0.0.7\n");
    veldtest::StandinSpec standin;
    standin.script = std::string("for d; do :; done; mkdir -p \"$d\" && cp -R ") + kPlanted +
                     "/. \"$d\"/ && " + (c.collector.empty() ? "true" : c.collector);
    systemCollector_.Update(standin);
    failingWrites.Reset();
    failingWrites.Fail(veldos::Call::kWrite, 1, EIO, true);
    std::string out = "unchanged";
    {
      std::unique_ptr<veldos::ScopedEnv> use(c.env ? new veldos::ScopedEnv(c.env) : nullptr);
      EXPECT_EQ(-1, PrepareUploadLogFile(out, "", c.mask));
    }
    EXPECT_EQ("unchanged", out);
    EXPECT_TRUE(Log().HasUnit("main", c.message)) << Log().Dump();
    EXPECT_FALSE(veldtest::Exists(OwnBundle())) << "no archive";
    EXPECT_FALSE(veldtest::Exists(OwnBundle() + ".mapping.json"));
    EXPECT_FALSE(veldtest::Exists(OwnBundle() + ".manifest.json"));
    umount2((work + "/txo/locked.log").c_str(), MNT_DETACH);
    veldtest::RemoveAll(work);
  }
}

}  // namespace
