// Masked bundles: personal data planted the way real logs hold it, in file
// and folder names, text in several encodings, compressed files and
// binaries, collected by a real collector, packed by the device's zip and
// read back with Debian's unzip and the compressors' own tools; no original
// may be found anywhere a masked bundle shows, and the mapping turns every
// file and name back.
#include <dirent.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fault_env.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <set>

#include "SupportBundles.h"
#include "log/bundle.h"
#include "log_test_support.h"

namespace {

using logtest::kSystemLogCollector;
using logtest::ZipFileEntries;

const char kPlanted[] = "/root/planted";
const char kUnzipped[] = "/root/unzipped";

// Every planted original; none may be found where a masked bundle shows.
const std::vector<std::string> kOriginals = {
    "10.0.0.7",
    "192.168.1.20",
    "10.20.30.40",
    "fe80::1ff:fe23:4567:890a",
    "00:11:32:ab:cd:ef",
    "00-11-32-8F-3A-C7",
    "0011.328f.3ac3",
    "jsmith@example.lan",
    "alice@example.com",
    "erik@b\xc3\xbc"
    "cher.example",
    "m\xfcller@example.lan",
    "nas-vx420",
    "nas-vx420_backup",
    "example.lan",
    "corp.example",
    "2251VXD07A31",
    "2251vxd07a31",
    "CSN-88120",
    "2251VXD07B77",
    "OCSN-4410",
    "WD-WCC4N1234567",
    "WD-WCC4N7654321",
    "jsmith",
    "JSMITH",
    "Bob",
    "staff-eng",
    "familyphotos",
    "trip2019",
    "IMG_0412.JPG",
    "Family Pictures",
    "Grandma Birthday",
    "Alice Private",
    "tax.pdf",
    "j\xc3\xbcrgen",
    "ju\xcc\x88rgen",
    "j\xfcrgen",
    "10.0.0.81",
    "10.0.0.82",
    "10.0.0.83",
    "00:11:32:aa:bb:81",
    "fe80::81:1",
    "010.000.000.086",
    "00:11:32:aa:bb:87",
    "00:11:32:dd:ee:88",
    "WD-WCC4N1111111",
    "WD-WCC4N2222222",
    "WD-WCC4N3333333",
    "WD-WCC4N4444444",
    "WD-WCC4N5555555",
    "WD-WCC4N6666666",
    "S467NX0M123456A",
    "J\xdcRGEN",
    // The user дмитрий as Дмитрий, ДМИТРИЙ and дМиТрИй.
    "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",
    "\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",
    "\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x99",
    "\xd0\xb4\xd0\x9c\xd0\xb8\xd0\xa2\xd1\x80\xd0\x98\xd0\xb9",
    "alice%40example.com",
    "Alice%20Private",
    "192.168.001.020",
    "WD-WCC4N1212121",
};

// The other spellings of the users j\xc3\xbcrgen and дмитрий and of items
// escaped in URLs or padded with zeros, each taken back to the device's.
std::string OneSpelling(std::string text) {
  const struct {
    const char* other;
    const char* own;
  } spellings[] = {
      {"ju\xcc\x88rgen", "j\xc3\xbcrgen"},
      {"j\xfcrgen", "j\xc3\xbcrgen"},
      {"J\xdcRGEN", "j\xc3\xbcrgen"},
      {"\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",
       "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9"},
      {"\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x99",
       "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9"},
      {"\xd0\xb4\xd0\x9c\xd0\xb8\xd0\xa2\xd1\x80\xd0\x98\xd0\xb9",
       "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9"},
      // Items as a URL escapes them.
      {"alice%40example.com", "alice@example.com"},
      {"Alice%20Private", "Alice Private"},
      {"192.168.001.020", "192.168.1.20"},
  };
  for (const auto& spelling : spellings) {
    size_t length = strlen(spelling.other);
    for (size_t at = text.find(spelling.other); at != std::string::npos;
         at = text.find(spelling.other, at)) {
      text.replace(at, length, spelling.own);
    }
  }
  return text;
}

std::string ItemLine() {
  return "Dec 23 10:00:01 nas-vx420 sshd: jsmith (staff-eng) from 10.0.0.7 via 192.168.1.20 "
         "fe80::1ff:fe23:4567:890a mac 00:11:32:ab:cd:ef mail jsmith@example.lan host "
         "nas-vx420.example.lan search corp.example sn 2251VXD07A31 CSN-88120 2251VXD07B77 "
         "OCSN-4410 Serial Number: WD-WCC4N1234567 file /volume1/familyphotos/trip2019/"
         "IMG_0412.JPG\n";
}

// The items that the older kinds of masking missed.
std::string HardLine() {
  return "smb \\\\nas-vx420\\Alice Private\\tax.pdf opened by JSMITH and Bob; copy of "
         "/volume1/Family Pictures/Grandma Birthday.jpg to nas-vx420_backup; mac "
         "0011.328f.3ac3 and 00-11-32-8F-3A-C7; disk 2251vxd07a31 serial_no WD-WCC4N7654321; "
         "mail erik@b\xc3\xbc"
         "cher.example alice@example.com 10.20.30.40\n";
}

// Items joined to words by an underscore, as names and keys hold them, or
// to each other, as the kernel's firewall log writes a frame's addresses.
std::string GluedLine() {
  return "peer client_10.0.0.81 and 10.0.0.82_port on eth0_00:11:32:aa:bb:81 via "
         "v6_fe80::81:1 for dev_2251VXD07A31, padded 010.000.000.086\n"
         "kernel: DROP IN=eth0 OUT= MAC=00:11:32:aa:bb:87:00:11:32:dd:ee:88:08:00 SRC=10.0.0.7\n";
}

// Disk serials as tools print them in JSON (smartctl -j, lsblk -J), XML,
// quoted, as udev properties and in the disks' by-id names.
std::string SerialLines() {
  return "{\"serial_number\": \"WD-WCC4N1111111\"} "
         "{\"name\":\"sda\",\"serial\":\"WD-WCC4N2222222\"}\n"
         "<serial>WD-WCC4N3333333</serial> serial='WD-WCC4N4444444'\n"
         "E: ID_SERIAL_SHORT=WD-WCC4N5555555\n"
         "zed: /dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC4N6666666-part1 online\n"
         "nvme-Samsung_SSD_970_EVO_1TB_S467NX0M123456A -> ../../nvme0n1\n";
}

// Items as web servers, PHP's JSON and udev write them: escaped in an
// address, slashes escaped, an address padded with zeros, a disk's serial
// in its by-id name.
std::string EscapedLine() {
  return "GET /login?user=alice%40example.com&dir=%2Fvolume1%2FAlice%20Private%2Ftax.pdf 200 "
         "{\"path\":\"\\/volume1\\/familyphotos\\/trip2019\\/IMG_0412.JPG\"} peer "
         "192.168.001.020 smb://nas-vx420/Alice%20Private disk "
         "/dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC4N1212121\n";
}

// Words of other scripts (Chinese, Russian, Greek, Japanese) around items.
std::string ForeignLine() {
  return "\xe8\xbf\x9e\xe6\x8e\xa5\xe5\xa4\xb1\xe8\xb4\xa5 10.20.30.40 "
         "\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0 alice@example.com "
         "\xcf\x83\xcf\x86\xce\xac\xce\xbb\xce\xbc\xce\xb1 00-11-32-8F-3A-C7 "
         "\xe6\x8e\xa5\xe7\xb6\x9a\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc nas-vx420\r\n";
}

std::string LongLine() {
  std::string filler;
  while (filler.size() < (2u << 20)) filler += "kernel: md2: resync progress ";
  std::string items = ItemLine();
  items.pop_back();
  return items + " " + filler + items + " " + filler + items + "\n";
}

const std::string kBinary = std::string("\177ELF\x02\x01\x01\0\0\0", 10) +
                            "10.0.0.7 nas-vx420 2251VXD07A31" + std::string(64, '\0') +
                            std::string("\x01\x02\x03\x04\x05\x06\x07\x0e\x0f\x10", 10);

// `text` turned from one encoding into another by iconv.
std::string Iconv(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  veldtest::WriteFile("/root/iconv.tmp", text);
  EXPECT_EQ(
      0, veldtest::RunProgram({"/usr/bin/iconv", "-f", from, "-t", to, "/root/iconv.tmp"}, &out));
  return out;
}

// A planted file: its content as the masker must see it (UTF-8 or
// Latin-1), how it is stored, and its path below txo/.
struct Planted {
  std::string path;
  std::string text;
  std::string packer = {};  // "gzip", "bzip2", "xz", "zstd" or "" (as it is)
  bool utf16 = false;       // stored as UTF-16 with a byte order mark
  std::string iconv = {};   // or stored in this encoding ("UTF-16BE": no mark)
};

// Every original still found in `text`; "" when none is.
std::string Leaks(const std::string& text) {
  std::string found;
  for (const std::string& original : kOriginals) {
    if (text.find(original) != std::string::npos) found += " " + original;
  }
  return found;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The stored bytes of a planted file.
std::string Stored(const Planted& file) {
  std::string bytes = file.text;
  if (file.utf16) bytes = "\xff\xfe" + Iconv(file.text, "UTF-8", "UTF-16LE");
  if (!file.iconv.empty()) bytes = Iconv(file.text, "UTF-8", file.iconv);
  if (file.packer.empty()) return bytes;
  veldtest::WriteFile("/root/pack.tmp", bytes);
  std::string packed;
  EXPECT_EQ(0,
            veldtest::RunProgram({"/bin/sh", "-c", file.packer + " -c < /root/pack.tmp"}, &packed));
  return packed;
}

// A stored file's text as the masker saw it, through the tools that made it.
std::string TextOf(const Planted& file, const std::string& path) {
  std::string bytes = veldtest::ReadFile(path);
  if (!file.packer.empty()) {
    bytes.clear();
    EXPECT_EQ(0, veldtest::RunProgram({"/bin/sh", "-c", file.packer + " -dc < " + path}, &bytes))
        << path;
  }
  if (file.utf16) return Iconv(bytes, "UTF-16", "UTF-8");
  return file.iconv.empty() ? bytes : Iconv(bytes, file.iconv, "UTF-8");
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Replaces every token of `mapping` in `text` by its original, in one pass
// (the longest token where several start) so that neither one token eats
// into another nor an original that reads like a token is taken again.
std::string Unmask(const std::string& text, const Json::Value& mapping) {
  std::vector<std::string> tokens = mapping.getMemberNames();
  std::sort(tokens.begin(), tokens.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string back;
  for (size_t at = 0; at < text.size();) {
    auto token = std::find_if(tokens.begin(), tokens.end(), [&](const std::string& t) {
      return text.compare(at, t.size(), t) == 0;
    });
    if (token == tokens.end()) {
      back += text[at++];
      continue;
    }
    back += mapping[*token]["original"].asString();
    at += token->size();
  }
  return back;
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
    AppendOnce("/etc/passwd", "Bob:x:1027:100:Bob:/var/services/homes/Bob:/bin/sh\n");
    AppendOnce(
        "/etc/passwd",
        "j\xc3\xbcrgen:x:1028:100:J\xc3\xbcrgen:/var/services/homes/j\xc3\xbcrgen:/bin/sh\n");
    AppendOnce("/etc/passwd",
               "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9:x:1029:100::/var/services/"
               "homes/\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9:/bin/sh\n");
    AppendOnce("/etc/group", "staff-eng:x:1050:jsmith\n");
    veldtest::MakeDirs("/etc/samba");
    veldtest::WriteFile("/etc/samba/smb.conf",
                        "[global]\n workgroup = WORKGROUP\n[Alice Private]\n path = "
                        "/volume1/Alice Private\n[familyphotos]\n path = /volume1/familyphotos\n");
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

// Everything a masked bundle shows: its entry names and files, the
// manifest inside and beside it, the mapping's 0600 mode.
TEST_F(MaskBundleTest, NoPlantedItemLeavesAndTheMappingGivesEveryFileAndNameBack) {
  const std::vector<Planted> planted = {
      {"messages", "boot\n" + ItemLine() + "again " + ItemLine()},
      {"mixed.log", "\xe9t\xe9 caf\xc3\xa9\r\n" + ItemLine() + "\xff\xfe\r\n" +
                        "serial=WD-WCC4N1234567 user jsmith \xc3\xbc 10.0.0.7\xe9\r\n"},
      {"hard.log", HardLine() + HardLine()},
      {"latin1.log",
       "Kunde m\xfcller@example.lan von 10.0.0.7, Stra\xdf"
       "e\n"},
      {"long.log", LongLine()},
      {"crashed.log", ItemLine() + std::string(5000, '\0') + HardLine()},
      {"windows.log", ItemLine() + HardLine(), "", true},
      // An item right after the byte order mark.
      {"first-utf8.log",
       "\xef\xbb\xbf"
       "10.0.0.7 first\n"},
      {"first-utf16.log", "192.168.1.20 first\n", "", true},
      // Windows logs in UTF-16 without a mark: log words and items among
      // words of other scripts.
      {"windows-cjk.log", ForeignLine() + ItemLine() + ForeignLine() + HardLine(), "", false,
       "UTF-16LE"},
      {"windows-be.log", HardLine() + ForeignLine() + ItemLine(), "", false, "UTF-16BE"},
      {"windows-cjk.log.bz2", ForeignLine() + HardLine(), "bzip2", false, "UTF-16LE"},
      // A user's name spelled as logs spell it: Latin-1, accents apart (a
      // folder a Mac made on a share), composed.
      {"ju\xcc\x88rgen/notes.log", "login j\xfcrgen from 10.0.0.7\n"},
      {"spelled.log", "smb ju\xcc\x88rgen opened, j\xc3\xbcrgen closed\n"},
      // Users in other cases: a Latin-1 capital, Cyrillic in every case, in
      // text, in UTF-16 and as a folder's name.
      {"latin1-caps.log", "LOGIN J\xdcRGEN\n"},
      {"cyrillic.log",
       "\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4 \xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x99, "
       "\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9, "
       "\xd0\xb4\xd0\x9c\xd0\xb8\xd0\xa2\xd1\x80\xd0\x98\xd0\xb9\n"},
      {"windows-ru.log",
       "logon \xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9 from 10.0.0.7\n", "", true},
      {"\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x99/notes.log",
       "quota \xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9\n"},
      // Latin-1 text whose first two letters look like UTF-16's mark.
      {"latin1-mark.log",
       "\xff\xfe"
       "10.0.0.7 Kunde m\xfcller@example.lan von 10.20.30.40, Stra\xdf"
       "e\n" +
           ItemLine()},
      {"messages.1.gz", "rotated " + ItemLine(), "gzip"},
      {"messages.2.bz2", "older " + ItemLine() + HardLine(), "bzip2"},
      {"messages.3.xz", "oldest " + ItemLine() + HardLine(), "xz"},
      {"messages.4.zst", "zstd " + ItemLine(), "zstd -q"},
      {"windows.log.gz", HardLine(), "gzip", true},
      // Names that are themselves items, or hold some.
      {"alice@example.com.log", "login ok\n"},
      {"10.20.30.40.log", "ping ok\n"},
      {"00-11-32-8F-3A-C7.log", "link up\n"},
      {"nas-vx420.example.lan/status.txt", "up 3 days\n"},
      {"Alice Private/2251VXD07A31.txt", "quota 80%\n"},
      {"jsmith/JSMITH.log", "the same user twice\n"},
      {"jsmith/jsmith.log", "one name each\n"},
      {"glued.log", GluedLine()},
      {"smart.json", SerialLines()},
      {"escaped.log", EscapedLine()},
      // Text that looks like tokens already: the mapping must still give
      // it back as it was.
      {"literal.log", "peer host-01 and ip-0001 said\n"},
      {"backup_10.0.0.83.log", "done\n"},
      {"2251VXD07A31_report.txt", "done\n"},
  };
  for (const Planted& file : planted) {
    std::string path = std::string(kPlanted) + "/" + file.path;
    veldtest::MakeDirs(path.substr(0, path.rfind('/')));
    veldtest::WriteFile(path, Stored(file));
  }
  // What cannot be masked, with addresses in their names: a core dump,
  // and logs packed twice or inside archives (made by gzip, tar and zip).
  veldtest::WriteFile(std::string(kPlanted) + "/core.10.0.0.7", kBinary);
  veldtest::WriteFile("/root/inner.log", ItemLine() + HardLine());
  const std::string packTwice =
      "gzip -c /root/inner.log | gzip -c > " + std::string(kPlanted) + "/nested-10.0.0.7.log.gz.gz";
  const std::string tarGz =
      "tar -czf '" + std::string(kPlanted) + "/old logs 10.0.0.7.tar.gz' -C /root inner.log";
  const std::string zip =
      "cd /root && zip -q " + std::string(kPlanted) + "/alice@example.com.zip inner.log";
  for (const std::string& command : {packTwice, tarGz, zip}) {
    ASSERT_EQ(0, veldtest::RunProgram({"/bin/sh", "-c", command})) << command;
  }
  // Logs appended to in another encoding, which no one encoding masks.
  veldtest::WriteFile(std::string(kPlanted) + "/appended.log",
                      ItemLine() + Iconv(HardLine(), "UTF-8", "UTF-16LE"));
  veldtest::WriteFile(std::string(kPlanted) + "/appended16.log",
                      "\xff\xfe" + Iconv(ItemLine(), "UTF-8", "UTF-16LE") + HardLine());
  // UTF-32, with a NUL in every character, which hides every item.
  veldtest::WriteFile(std::string(kPlanted) + "/utf32.log",
                      Iconv(ItemLine() + HardLine(), "UTF-8", "UTF-32"));
  const std::vector<std::string> leftOut = {"utf32.log",
                                            "core.10.0.0.7",
                                            "nested-10.0.0.7.log.gz.gz",
                                            "old logs 10.0.0.7.tar.gz",
                                            "alice@example.com.zip",
                                            "appended.log",
                                            "appended16.log"};

  std::string out;
  ASSERT_EQ(0, PrepareUploadLogFile(out, "", Json::Value(true))) << Log().Dump();
  ASSERT_EQ(OwnBundle(), out);
  std::vector<std::string> entries = ZipFileEntries(out);
  for (const std::string& entry : entries) EXPECT_EQ("", Leaks(entry)) << entry;
  EXPECT_TRUE(std::find(entries.begin(), entries.end(), "manifest.json") != entries.end());
  ASSERT_EQ(0, veldtest::RunProgram({"/usr/bin/unzip", "-q", out, "-d", kUnzipped}));

  EXPECT_EQ(0600u, ModeOf(out + ".mapping.json"));
  Json::Value mapping = veldtest::ParseJson(veldtest::ReadFile(out + ".mapping.json"));
  Json::Value tokens = mapping["tokens"];
  std::set<std::string> originals;
  for (const std::string& token : tokens.getMemberNames()) {
    EXPECT_TRUE(originals.insert(tokens[token]["original"].asString()).second)
        << "one token per item: " << tokens[token]["original"];
  }
  // The mapping's names: masked path -> original path, one for one.
  std::map<std::string, std::string> maskedOf;
  for (const std::string& masked : mapping["names"].getMemberNames()) {
    std::string original = mapping["names"][masked].asString();
    EXPECT_TRUE(maskedOf.emplace(original, masked).second) << original;
  }
  auto entryOf = [&](const std::string& original) {
    auto found = maskedOf.find(original);
    return found == maskedOf.end() ? original : found->second;
  };

  for (const Planted& file : planted) {
    SCOPED_TRACE(file.path);
    std::string entry = entryOf("txo/" + file.path);
    ASSERT_TRUE(std::find(entries.begin(), entries.end(), entry) != entries.end()) << entry;
    std::string masked = TextOf(file, std::string(kUnzipped) + "/" + entry);
    EXPECT_EQ("", Leaks(masked));
    // A name matched in any case has one token, which gives back the
    // device's own spelling ("JSMITH" -> user-01 -> "jsmith").
    std::string back = Unmask(masked, tokens);
    bool otherCase = file.text.find("JSMITH") != std::string::npos;
    EXPECT_TRUE(otherCase ? Lower(back) == Lower(file.text)
                          : OneSpelling(back) == OneSpelling(file.text))
        << "the mapping translates it back: " << back;
  }

  EXPECT_EQ(0600u, ModeOf(out + ".manifest.json"));
  std::string manifestText = veldtest::ReadFile(out + ".manifest.json");
  Json::Value manifest = veldtest::ParseJson(manifestText);
  // Written once: the file beside the archive is the very one zip packed.
  EXPECT_EQ(manifestText, veldtest::ReadFile(std::string(kUnzipped) + "/manifest.json"));
  EXPECT_EQ("", Leaks(manifestText)) << "the manifest holds counts and masked names only";
  std::map<std::string, Json::Value> byPath;
  for (const Json::Value& entry : manifest["files"]) byPath[entry["path"].asString()] = entry;
  EXPECT_EQ(planted.size() + leftOut.size(), byPath.size())
      << "every file is listed, left out or not";
  for (const std::string& name : leftOut) {
    SCOPED_TRACE(name);
    const Json::Value& entry = byPath[entryOf("txo/" + name)];
    EXPECT_EQ("binary", entry["reason"].asString());
    EXPECT_TRUE(entry["left_out"].asBool());
    EXPECT_FALSE(veldtest::Exists(std::string(kUnzipped) + "/" + entryOf("txo/" + name)));
  }
  EXPECT_EQ(kBinary.size(), byPath[entryOf("txo/core.10.0.0.7")]["size"].asUInt64());
  EXPECT_EQ(leftOut.size(), manifest["left_out"].asUInt());
  for (const Planted& file : planted) {
    EXPECT_TRUE(byPath[entryOf("txo/" + file.path)]["masked"].asBool()) << file.path;
  }
  const Json::Value& messages = byPath["txo/messages"];
  EXPECT_EQ(4u, messages["items"]["ipv4"].asUInt()) << "two lines, two each";
  EXPECT_EQ(2u, messages["items"]["disk_serial"].asUInt());
  EXPECT_EQ(veldtest::ReadFile(std::string(kUnzipped) + "/txo/messages").size(),
            messages["size"].asUInt64());
  EXPECT_EQ(4u, manifest["distinct"]["serial"].asUInt());
}

// What the page and scripts read of a masked collect: the status answer,
// the bundle list and the bundle's manifest through the bundle API; and the
// choice that keeps what cannot be masked.
TEST_F(MaskBundleTest, CollectAnswersShowMaskedNamesAndLeaveBinariesOutUnlessAsked) {
  veldtest::MakeDirs(std::string(kPlanted) + "/Alice Private");
  veldtest::WriteFile(std::string(kPlanted) + "/10.20.30.40.log", "ping ok\n");
  veldtest::WriteFile(std::string(kPlanted) + "/alice@example.com.log", HardLine());
  veldtest::WriteFile(std::string(kPlanted) + "/core.10.0.0.7", kBinary);
  struct Case {
    const char* name;
    Json::Value include;  // include_unmasked
    bool binaryInside;
  } cases[] = {
      {"default: left out", Json::Value(), false},
      {"false: left out", false, false},
      {"true: kept, unmasked", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value params(Json::objectValue);
    params["mask"] = true;
    if (!c.include.isNull()) params["include_unmasked"] = c.include;
    Json::Value status = logtest::WaitCollectDone(logtest::StartCollect(params));
    ASSERT_TRUE(status["data"]["finished"].asBool()) << status;
    std::string archive = status["data"]["path"].asString();
    EXPECT_EQ("", Leaks(status.toStyledString())) << "the status answer";
    Json::Value one(Json::objectValue);
    one["path"] = archive;
    Json::Value manifest =
        veldtest::CallHandler(supportbundles::SupportBundleManifest, one)->answer;
    EXPECT_TRUE(manifest["success"].asBool()) << manifest;
    EXPECT_EQ("", Leaks(manifest.toStyledString())) << "the bundle API's manifest";
    Json::Value list =
        veldtest::CallHandler(supportbundles::SupportBundleList, Json::Value(Json::objectValue))
            ->answer;
    EXPECT_EQ("", Leaks(list.toStyledString())) << "the bundle list";
    for (const char* side : {".manifest.json", ".sources.json", ".sha256"}) {
      EXPECT_TRUE(veldtest::Exists(archive + side)) << side;
      EXPECT_EQ("", Leaks(veldtest::ReadFile(archive + side))) << side;
    }
    EXPECT_EQ(c.binaryInside ? 0u : 1u, status["data"]["masked"]["left_out"].asUInt());
    std::vector<std::string> entries = ZipFileEntries(archive);
    size_t binaries = 0;
    for (const std::string& entry : entries) {
      EXPECT_EQ("", Leaks(entry)) << entry;
      if (logtest::ZipEntryText(archive, entry) == kBinary) ++binaries;
    }
    EXPECT_EQ(c.binaryInside ? 1u : 0u, binaries);
  }
  Json::Value bad(Json::objectValue);
  bad["mask"] = true;
  bad["include_unmasked"] = "yes";
  Json::Value refused = logtest::WaitCollectDone(logtest::StartCollect(bad));
  EXPECT_FALSE(refused["success"].asBool());
  EXPECT_TRUE(Log().HasUnit("main", "include_unmasked must be true or false")) << Log().Dump();
}

// A masked collect that fails on a file says which one through the bundle
// API, by the file's masked name.
TEST_F(MaskBundleTest, AFailedMaskedCollectNamesItsFileMasked) {
  veldtest::StandinSpec standin;
  standin.script =
      "for d; do :; done; mkdir -p \"$d\" && echo 10.0.0.7 > \"$d/messages\" && "
      "touch \"$d/10.20.30.40.log\" && mount --bind /proc/1/mem \"$d/10.20.30.40.log\"";
  systemCollector_.Update(standin);
  Json::Value params(Json::objectValue);
  params["mask"] = true;
  std::string taskId = logtest::StartCollect(params);
  Json::Value status = logtest::WaitCollectDone(taskId);
  umount2((OwnWorkDir() + "/txo/10.20.30.40.log").c_str(), MNT_DETACH);
  EXPECT_FALSE(status["success"].asBool()) << status;
  Json::Value one(Json::objectValue);
  one["task_id"] = taskId;
  Json::Value outcome = veldtest::CallHandler(supportbundles::SupportBundleOutcome, one)->answer;
  EXPECT_EQ("masking", outcome["data"]["cause"]["kind"].asString()) << outcome;
  std::string detail = outcome["data"]["cause"]["detail"].asString();
  EXPECT_EQ(0u, detail.find("txo/ip-")) << detail;
  EXPECT_NE(std::string::npos, detail.find(".log: cannot read: Input/output error")) << detail;
  EXPECT_EQ("", Leaks(outcome.toStyledString()));
  Json::Value history =
      veldtest::CallHandler(supportbundles::SupportBundleHistory, Json::Value(Json::objectValue))
          ->answer;
  EXPECT_EQ("", Leaks(history.toStyledString())) << history;
  veldtest::RemoveAll(OwnWorkDir());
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
      // Plain text is masked in place; a NUL byte of it makes its masked
      // text go to a copy, which needs room.
      {"no room for the masked copy",
       "printf 'crash\\000 10.0.0.8\\n' >> \"$d/messages\" && "
       "head -c 80M /dev/zero > \"$d/fill.bin\" 2>/dev/null; true",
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
