// What the masking engine replaces, and what it leaves.
#include "text_masker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "item_kind.h"
#include "term_spellings.h"
#include "token_table.h"

namespace {

using veldmask::ItemKind;
using veldmask::Term;

// Names the tests pretend the device holds. Two entries probe edges: user "x" is one letter long,
// and the cases expect a lone x in plain text to stay, while "Alice Private" has a space and so
// tests where a name ends in a path. Other tests use the list too, so a term added here can change
// the expected tokens of any text that happens to contain it.
const std::vector<Term> kTerms = {
    {ItemKind::kHost, "nas-vx420"},      {ItemKind::kDomain, "example.lan"},
    {ItemKind::kSerial, "2251VXD07A31"}, {ItemKind::kUser, "jsmith"},
    {ItemKind::kGroup, "staff-eng"},     {ItemKind::kUser, "x"},
    {ItemKind::kShare, "Alice Private"},
};

// One row of a table-driven test: the input, and the exact output it must give, compared byte for
// byte, so spaces, punctuation and escapes around an item count too.
struct Case {
  // Printed when the row fails, which is the only way to tell rows apart inside the loop.
  const char* name;
  // A std::string and not a char pointer, because one row holds a NUL byte. It passes the length
  // itself, 16 for the text and 20 for the masked form; a plain literal would be cut at the NUL.
  // Those lengths have to be counted again when that row changes.
  std::string text;
  std::string masked;
};

TEST(TextMaskerTest, ReplacesItemsAndLeavesTheRest) {
  const Case cases[] = {
      {"ipv4", "client 10.0.0.7 connected to 192.168.1.20:5000",
       "client ip-0001 connected to ip-0002:5000"},
      {"ipv4 padded with zeros is the same item",
       "192.168.001.020 is 192.168.1.20; 010.000.000.007 127.000.000.001",
       "ip-0001 is ip-0001; ip-0002 127.000.000.001"},
      {"ipv4 not inside longer numbers", "build 7.2.64570 and 1.2.3.4567",
       "build 7.2.64570 and 1.2.3.4567"},
      {"loopback and broadcast stay", "127.0.0.1 0.0.0.0 255.255.255.255 ::1",
       "127.0.0.1 0.0.0.0 255.255.255.255 ::1"},
      {"mac in both spellings is one item", "eth0 00:11:22:AA:bb:cc / 00-11-22-aa-bb-cc",
       "eth0 mac-0001 / mac-0001"},
      {"ipv6 forms", "fe80::1ff:fe23:4567:890a%eth0 [2001:db8::1]:443 ::ffff:10.0.0.9",
       "ip6-0001%eth0 [ip6-0002]:443 ip6-0003"},
      {"ipv6 full form", "2001:0db8:0000:0000:0000:ff00:0042:8329 and 2001:db8::ff00:42:8329",
       "ip6-0001 and ip6-0001"},
      {"no ipv6 inside words or clock times", "std::map Json::Value 12:30:01 be:ef",
       "std::map Json::Value 12:30:01 be:ef"},
      {"e-mail before the user name in it", "to jsmith@Example.LAN and JSmith@example.lan",
       "to mail-0001 and mail-0001"},
      {"e-mail after lines without one", "ip 10.0.0.7, no mail\nfrom bob.smith+tag@Example.com",
       "ip ip-0001, no mail\nfrom mail-0001"},
      {"e-mail at the start and glued to other words",
       "a.b@example.org 2026-12-23T10:05:03 x-y_z.w@example.org;nas-vx420@example.lan",
       "mail-0001 2026-12-23T10:05:03 mail-0002;mail-0003"},
      {"stray at signs", "x@@y.org a@b@example.org @ @example.org me@ 10.0.0.8@ fe80::7@x.org",
       "x@@y.org a@mail-0001 @ @example.org me@ ip-0001@ ip6-0001@x.org"},
      {"host and domain in any case", "NAS-VX420.example.lan nas-vx420 Example.Lan",
       "host-01.domain-01 host-01 domain-01"},
      {"names only as whole words", "nas-vx4201 jsmithy staff-engineer xylophone x",
       "nas-vx4201 jsmithy staff-engineer xylophone x"},
      {"device serial", "sn=2251VXD07A31; serial: 2251VXD07A31", "sn=serial-01; serial: serial-01"},
      {"disk serials after the keyword", "Serial Number:    WD-WCC4N1234567\nserial=S3Z9NB0K",
       "Serial Number:    disk-01\nserial=disk-02"},
      {"volume paths", "open /volume1/photo/2019/IMG_0412.JPG failed",
       "open /volume1/share-01/name-0001/name-0002 failed"},
      {"system folders stay", "/volume1/@tmp/SupportFormAttach12 /volume2/photo/@eaDir/x",
       "/volume1/@tmp/SupportFormAttach12 /volume2/share-01/@eaDir/name-0001"},
      {"but not the words after them",
       "/volume1/@tmp/upload to bob@example.org /volume2/#hot m\xfcller@example.org "
       "/volume1/photo/#recycle 10.0.0.7/a.jpg",
       "/volume1/@tmp/upload to mail-0001 /volume2/#hot mail-0002 "
       "/volume1/share-01/#recycle ip-0001/name-0001"},
      {"text after a system folder", "/volume1/@tmp/x y jsmith@example.lan \\\\fs\\#snap 10.0.0.9",
       "/volume1/@tmp/x y mail-0001 \\\\host-01\\#snap ip-0001"},
      {"home folder named like its user", "/volume1/homes/jsmith/notes.txt by jsmith",
       "/volume1/share-01/user-01/name-0001 by user-01"},
      {"users and groups", "jsmith joined staff-eng", "user-01 joined group-01"},
      {"bytes of any encoding around items", "\xe9t\xe9 10.0.0.7\xe9 caf\xc3\xa9 nas-vx420\xff",
       "\xe9t\xe9 ip-0001\xe9 caf\xc3\xa9 host-01\xff"},
      {"items right after letters of another script",
       "\xe7\x94\xa8\xe6\x88\xb7"
       "00:11:32:ab:cd:ef\xe8\xbf\x9e \xe5\x9d\x80"
       "10.0.0.7",
       "\xe7\x94\xa8\xe6\x88\xb7mac-0001\xe8\xbf\x9e \xe5\x9d\x80ip-0001"},
      {"a run of another script ends before digits wherever the word starts",
       "x\xe4\xb8\xad"
       "10.0.0.7 \xc3\xa9t\xc3\xa9"
       "2251VXD07A31 \xe4\xb8\xad"
       "a\xe4\xb8\xad"
       "b",
       "x\xe4\xb8\xadip-0001 \xc3\xa9t\xc3\xa9serial-01 \xe4\xb8\xad"
       "a\xe4\xb8\xad"
       "b"},
      {"names with spaces in paths", "open /volume1/Family Pictures/Grandma Birthday.jpg ok",
       "open /volume1/share-01/name-0001 ok"},
      {"a spaced last name ends at its suffix", "/volume1/photo/IMG_1.JPG from 10.0.0.7",
       "/volume1/share-01/name-0001 from ip-0001"},
      {"a listed share with spaces ends a path", "on /volume2/Alice Private now",
       "on /volume2/share-01 now"},
      {"a serial label ends a path", "/volume1/photo/IMG 1.JPG S/N: WD-WCC4N1 /volume1/a/S/N X123",
       "/volume1/share-01/name-0001 S/N: disk-01 /volume1/share-02/S/N disk-02"},
      {"a control byte ends a path's name", "/volume1/photo/IMG 1.JPG \x11 S/N: WD-WCC4N1",
       "/volume1/share-01/name-0001 \x11 S/N: disk-01"},
      {"unc paths", "\\\\fileserver\\Alice Private\\tax 2025.pdf, \\\\10.0.0.5\\scans\\a.pdf",
       "\\\\host-01\\share-01\\name-0001, \\\\ip-0001\\share-02\\name-0002"},
      {"a server name ends at a nul byte", std::string("\\\\fs\0.10.0.0.9 x", 16),
       std::string("\\\\host-01\0.ip-0001 x", 20)},
      {"unc path to this device", "\\\\NAS-VX420\\photo", "\\\\host-01\\share-01"},
      {"a share name outside paths, in any case", "mounted Alice Private; alice private gone",
       "mounted share-01; share-01 gone"},
      {"mac with dots is the same item", "0011.328f.3ac3 = 00:11:32:8F:3A:C3",
       "mac-0001 = mac-0001"},
      {"host name inside longer words", "nas-vx420_backup nas-vx420-1 NAS-VX420.log",
       "host-01_backup host-01-1 host-01.log"},
      {"device serial in any case", "unit 2251vxd07a31", "unit serial-01"},
      {"serial labels", "serial_no WD-WCC4N1 SerialNo: ABC12345 S/N: X1234567 serial# Q9876",
       "serial_no disk-01 SerialNo: disk-02 S/N: disk-03 serial# disk-04"},
      {"serial-like words stay", "serial console enabled, serial port ttyS0 up",
       "serial console enabled, serial port ttyS0 up"},
      {"users and groups in any case", "JSMITH Jsmith STAFF-ENG", "user-01 user-01 group-01"},
      {"internationalised mail domain",
       "to erik@b\xc3\xbc"
       "cher.example.",
       "to mail-0001."},
      {"latin-1 letters in an address", "from m\xfcller@example.lan:", "from mail-0001:"},
      // What web servers and PHP's json_encode write: the same items as
      // plain, their escapes kept around the tokens.
      {"an address escaped in a url", "user=alice%40example.com&to=Alice@Example.com%2c x%40y",
       "user=mail-0001&to=mail-0001%2c x%40y"},
      {"a volume path escaped in a url",
       "dir=%2Fvolume1%2FAlice%20Private%2Ftax.pdf&x=%2fvolume2%2fphoto%2f2019%2fa%20b.jpg 200 "
       "/volume1/Alice Private/tax.pdf",
       "dir=%2Fvolume1%2Fshare-01%2Fname-0001&x=%2fvolume2%2fshare-02%2fname-0002%2fname-0003 200 "
       "/volume1/share-01/name-0001"},
      {"a system folder in an escaped path", "%2Fvolume1%2F%40tmp%2Fmy%20notes.txt 10.0.0.7",
       "%2Fvolume1%2F%40tmp%2Fmy%20notes.txt ip-0001"},
      {"a volume path with json's escaped slashes",
       "{\"path\":\"\\/volume1\\/photo\\/trip2019\\/IMG_0412.JPG\"} /volume1/photo/trip2019",
       "{\"path\":\"\\/volume1\\/share-01\\/name-0001\\/name-0002\"} "
       "/volume1/share-01/name-0001"},
      {"items right after a url's escape",
       "q=from%2010.0.0.7%20by%20jsmith%20on%20nas-vx420%3Afe80::7 at 100% 0x20jsmith",
       "q=from%20ip-0001%20by%20user-01%20on%20host-01%3Aip6-0001 at 100% 0x20jsmith"},
      {"json's escaped letters in a path",
       "{\"p\":\"\\/volume1\\/photo\\/\\u00e9t\\u00e9 2019\\/\\ud83d\\ude00.jpg\"} "
       "\\/volume1\\/x\\ud800.jpg",
       "{\"p\":\"\\/volume1\\/share-01\\/name-0001\\/name-0002\"} "
       "\\/volume1\\/share-02\\ud800.jpg"},
      {"escapes that start no path stay", "%2Fvolume%2F \\/volumes\\/ %2Fvolume1x 100%",
       "%2Fvolume%2F \\/volumes\\/ %2Fvolume1x 100%"},
      {"text shaped like tokens is an item of its own",
       "nas-vx420 and host-01; 10.0.0.7 and ip-0001, user-01x ip-001 xhost-01 host-01_a",
       "host-01 and host-02; ip-0001 and ip-0002, user-01x ip-001 xhost-01 host-02_a"},
      {"names in a by-id name's model", "ata-nas-vx420_WD-1234 usb-JSmith_Flash_X9999-0:0",
       "ata-host-01_disk-01 usb-user-01_Flash_disk-02-0:0"},
      {"nothing to mask", "kernel: md2: resync done", "kernel: md2: resync done"},
      {"empty", "", ""},
  };
  // One masker serves all rows, so no row may depend on state left in it by an earlier one; the
  // numbering lives in the table.
  veldmask::TextMasker masker(kTerms);
  // ASSERT ends the test here, so a masker that could not be built shows its own error once and
  // not as a mismatch in every row.
  ASSERT_TRUE(masker.ok()) << masker.error();
  for (const Case& c : cases) {
    // A new table for each row makes numbering start at 1 again. With a shared one, a row's
    // expected tokens would depend on all rows before it, and adding a row in the middle would
    // break those after it.
    veldmask::TokenTable table;
    // EXPECT lets the loop go on, so one run lists all failing rows.
    EXPECT_EQ(c.masked, veldmask::MaskText(masker, table, c.text)) << c.name;
  }
}

// A log may hold words that read like tokens ("host-01" in a cluster whose
// hosts are named so): each is in the mapping, so that every token of a
// masked text comes back as what stood there.
TEST(TextMaskerTest, EveryKindsTokenShapeIsMappedToItself) {
  // The terms hold no name shaped like a token, so the literals below can be found by their shape
  // alone.
  veldmask::TextMasker masker(kTerms);
  // Runs over the kinds by number, so a kind that is added and counted in kItemKindCount is tested
  // without an edit here.
  for (size_t k = 0; k < veldmask::kItemKindCount; ++k) {
    // Numbered 7 while the first token a new table gives out is numbered 1. The two differ on
    // purpose: host-07 has to come out as host-01, so text that was merely left alone fails the
    // test.
    const std::string literal = veldmask::ItemToken(ItemKind(k), 7);
    veldmask::TokenTable table;
    const std::string masked = veldmask::MaskText(masker, table, "a " + literal + " b");
    const std::string token = veldmask::ItemToken(ItemKind(k), 1);
    EXPECT_EQ("a " + token + " b", masked) << literal;
    // The way back: the token written in the masked text must lead to the literal that stood
    // there. If the token is missing from the mapping, the lookup yields a null value whose string
    // is empty, and the comparison fails without throwing.
    EXPECT_EQ(literal, table.Mapping()[token]["original"].asString()) << literal;
  }
}

// Chinese or Japanese text puts no space between its words and a name.
TEST(TextMaskerTest, NamesGluedToLettersOfAnotherScriptAreFound) {
  // The third name has a letter outside ASCII itself, so a rule that ends a word at the first
  // non-ASCII byte would not find it.
  veldmask::TextMasker masker({{ItemKind::kHost, "nas-vx420"},
                               {ItemKind::kUser, "jsmith"},
                               {ItemKind::kUser, "j\xc3\xbcrgen"}});  // jürgen
  ASSERT_TRUE(masker.ok()) << masker.error();
  const char kHost[] = "\xe4\xb8\xbb\xe6\x9c\xba";   // 主机
  const char kUser[] = "\xe7\x94\xa8\xe6\x88\xb7";   // 用户
  const char kLogin[] = "\xe7\x99\xbb\xe5\xbd\x95";  // 登录
  // A std::string copy, since two char arrays or literals cannot be joined with +; with u on one
  // side the rows below can be written as sums.
  const std::string u = kUser;
  // A script change counts as a word edge, but a Latin letter next to a name does not: jsmith
  // between two Chinese words is masked, while jsmithy and xjsmith stay, the latter even with
  // Chinese right after it. Numbers follow the order in the text and not in the term list, so in
  // the row with another case JÜRGEN is user-01 and JSMITH user-02.
  const Case cases[] = {
      {"after", kHost + std::string("nas-vx420 up"), kHost + std::string("host-01 up")},
      {"user after", u + "jsmith x", u + "user-01 x"},
      {"before", "user jsmith" + u + " x", "user user-01" + u + " x"},
      {"host before", "nas-vx420" + u, "host-01" + u},
      {"both sides", u + "jsmith" + kLogin, u + "user-01" + kLogin},
      {"a name with other letters, both sides", u + "j\xc3\xbcrgen" + kLogin,
       u + "user-01" + kLogin},
      {"in another case", "J\xc3\x9cRGEN" + u + " " + u + "JSMITH",
       "user-01" + u + " " + u + "user-02"},
      {"after a word of other letters that is no name", u + "x nas-vx420" + u + "jsmith",
       u + "x host-01" + u + "user-01"},
      {"several in one word", u + "jsmith" + u + "jsmith" + kLogin + "nas-vx420" + u,
       u + "user-01" + u + "user-01" + kLogin + "host-01" + u},
      {"still whole words only", u + "jsmithy j\xc3\xbcrgenx xjsmith" + u,
       u + "jsmithy j\xc3\xbcrgenx xjsmith" + u},
  };
  for (const Case& c : cases) {
    // Each row counts from user-01 and host-01 again.
    veldmask::TokenTable table;
    EXPECT_EQ(c.masked, veldmask::MaskText(masker, table, c.text)) << c.name;
  }
}

// Blanks after words and punctuation are passed over in one go unless a
// device name starts with one.
TEST(TextMaskerTest, ANameThatStartsWithABlankIsFoundAfterWordsAndBytes) {
  // The blank at the front belongs to the name, so it has to match in the text and is replaced
  // along with the rest.
  veldmask::TextMasker masker({{ItemKind::kShare, " Old Backup"}});
  veldmask::TokenTable table;
  // Traced: in "copy to Old Backup" the blank after "to" goes into the token, which gives
  // "toshare-01". The same happens after the colon, in small letters. The last " old backups"
  // stays because an s follows the name and it is no whole word.
  EXPECT_EQ("copy toshare-01, to:share-01 old backups",
            veldmask::MaskText(masker, table, "copy to Old Backup, to: old backup old backups"));
}

// The table, not the masker or the text, is what ties tokens to items, so two texts masked with
// the same table can be read side by side.
TEST(TextMaskerTest, OneTokenPerItemAcrossTextsAndTheMappingGivesItBack) {
  veldmask::TextMasker masker(kTerms);
  veldmask::TokenTable table;
  std::string first = veldmask::MaskText(masker, table, "a 10.0.0.7 b 10.0.0.8 host nas-vx420");
  std::string second = veldmask::MaskText(masker, table, "10.0.0.8 then NAS-VX420, 10.0.0.7");
  EXPECT_EQ("a ip-0001 b ip-0002 host host-01", first);
  EXPECT_EQ("ip-0002 then host-01, ip-0001", second);

  // Read after both texts, so that it covers everything the two calls added.
  Json::Value mapping = table.Mapping();
  // Six replacements were made but only three items were met; a repeat or a change of case must
  // not add an entry.
  EXPECT_EQ(3u, mapping.size());
  EXPECT_EQ("10.0.0.7", mapping["ip-0001"]["original"].asString());
  EXPECT_EQ("ipv4", mapping["ip-0001"]["kind"].asString());
  EXPECT_EQ("10.0.0.8", mapping["ip-0002"]["original"].asString());
  // The lower-case spelling is expected although the second text wrote the name in capitals:
  // meeting an item again leaves its original as it was.
  EXPECT_EQ("nas-vx420", mapping["host-01"]["original"].asString());
  EXPECT_EQ("host", mapping["host-01"]["kind"].asString());
}

// Separates two numbers that are easy to mix up: replacements made, where repeats count, and
// distinct items, where they do not.
TEST(TextMaskerTest, CountsEachReplacementByKind) {
  veldmask::TextMasker masker(kTerms);
  veldmask::TokenTable table;
  // Mask and MaskName work through a cache built on a table, while the MaskText helper is handed
  // the table itself.
  veldmask::TokenCache cache(table);
  // The braces start the counts at zero; the exact values checked below rely on it.
  veldmask::ItemCounts counts{};
  std::string out;
  EXPECT_EQ(5u,
            masker.Mask("10.0.0.1 10.0.0.1 10.0.0.2 nas-vx420 /volume1/photo", cache, out, counts));
  EXPECT_EQ(3u, counts[veldmask::KindIndex(ItemKind::kIpv4)]);
  EXPECT_EQ(1u, counts[veldmask::KindIndex(ItemKind::kHost)]);
  EXPECT_EQ(1u, counts[veldmask::KindIndex(ItemKind::kShare)]);
  EXPECT_EQ(2u, table.Distinct()[veldmask::KindIndex(ItemKind::kIpv4)]);
}

// MaskName handles a single file name. Its tokens have to agree with those in text, or a reader
// could not match a masked file name with the log lines that speak of it.
TEST(TextMaskerTest, ANameGetsTheTokenItsItemGetsInText) {
  // Unlike in the other tables of rows, the order counts here, because all rows share one table.
  // The e-mail row expects mail-0002 since the text masked before the loop meets bob first and
  // alice second. The two host rows both expect host-01, being the same item.
  const Case cases[] = {
      {"an address with a suffix", "10.20.30.40.log", "ip-0001.log"},
      {"an e-mail address with a suffix", "alice@example.com.log", "mail-0002.log"},
      {"a mac", "00-11-32-8F-3A-C7.txt", "mac-0001.txt"},
      {"host and domain", "nas-vx420.example.lan", "host-01.domain-01"},
      {"a share with spaces", "Alice Private", "share-01"},
      {"inside a longer name", "nas-vx420_backup.tar.gz", "host-01_backup.tar.gz"},
      {"a serial", "2251VXD07A31.txt", "serial-01.txt"},
      {"no item", "messages.1.gz", "messages.1.gz"},
  };
  veldmask::TextMasker masker(kTerms);
  veldmask::TokenTable table;
  // Built before MaskText puts the two addresses into the table, so a lookup through the cache
  // must also find items that were added to the table later by another route.
  veldmask::TokenCache cache(table);
  veldmask::ItemCounts counts{};
  // Met in text first: the name then gets the same token.
  EXPECT_EQ("mail-0001 mail-0002",
            veldmask::MaskText(masker, table, "bob@example.com alice@example.com"));
  // The suffix has to survive: from 10.20.30.40.log only the address is replaced, and a name
  // without an item, such as messages.1.gz, comes back whole.
  for (const Case& c : cases) EXPECT_EQ(c.masked, masker.MaskName(c.text, cache, counts)) << c.name;
}

TEST(TextMaskerTest, NamesWithPatternCharactersAreTakenLiterally) {
  // Both names hold characters that mean something in a regular expression, and neither would
  // match itself if used as one: the + would repeat the b and the brackets would form a group, so
  // h(1) would match only h1.
  veldmask::TextMasker masker({{ItemKind::kUser, "a.b+c"}, {ItemKind::kHost, "h(1)"}});
  ASSERT_TRUE(masker.ok()) << masker.error();
  veldmask::TokenTable table;
  // The middle word, aXb+c, guards the dot: if only that character kept its pattern meaning, X
  // would fit it and the word would be masked as well.
  EXPECT_EQ("user-01 aXb+c host-01", veldmask::MaskText(masker, table, "a.b+c aXb+c h(1)"));
}

}  // namespace

namespace {

// The other spellings of device names that logs hold, and that each masks
// to its name's token. Case needs none: letters compare in any case.
TEST(TextMaskerTest, EverySpellingOfANameMasksToItsToken) {
  // A name and the further spellings expected for it. The vectors are compared whole, so the order
  // matters and a spelling too many fails as surely as one too few. The name's own spelling is not
  // among them: given in decomposed form, jürgen yields the composed and the Latin-1 form.
  struct Spellings {
    std::string name;
    // Empty when there is nothing to add, as for plain ASCII jsmith. Артём gets one entry and not
    // two, because Cyrillic letters have no Latin-1 form.
    std::vector<std::string> others;
  } cases[] = {
      {"jsmith", {}},
      // UTF-8 composed, decomposed, Latin-1, in small letters.
      {"j\xc3\xbcrgen", {"ju\xcc\x88rgen", "j\xfcrgen"}},
      {"JU\xcc\x88RGEN", {"j\xc3\xbcrgen", "j\xfcrgen"}},
      {"j\xfcrgen", {"j\xc3\xbcrgen", "ju\xcc\x88rgen"}},
      {"Caf\xc3\xa9 \xc3\x85se", {"cafe\xcc\x81 a\xcc\x8ase", "caf\xe9 \xe5se"}},
      {"\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd", {}},  // иван: no accent
      // Артём: 'ё' is 'е' and U+0308 apart.
      {"\xd0\x90\xd1\x80\xd1\x82\xd1\x91\xd0\xbc",
       {"\xd0\xb0\xd1\x80\xd1\x82\xd0\xb5\xcc\x88\xd0\xbc"}},
      // Letters whose capital is another letter or longer: groß, İsmail.
      {"gro\xc3\x9f", {"gro\xdf", "gro\xe1\xba\x9e", "gross"}},
      {"\xc4\xb0smail", {"i\xcc\x87smail", "ismail"}},
  };
  for (const Spellings& c : cases) {
    // Only the text of each spelling is collected, so that the lists compare directly and a
    // failure prints readable strings.
    std::vector<std::string> others;
    for (const veldmask::Spelling& spelling : veldmask::OtherSpellings(c.name)) {
      others.push_back(spelling.text);
    }
    EXPECT_EQ(c.others, others) << c.name;
  }

  std::vector<Term> terms = {{ItemKind::kUser, "j\xc3\xbcrgen"},
                             {ItemKind::kShare, "Caf\xc3\xa9 Fotos"}};
  // Extends the list in place and has to run before the masker is built from it; otherwise the
  // masker would be given only the two composed names.
  veldmask::AddOtherSpellings(terms);
  veldmask::TextMasker masker(terms);
  veldmask::TokenTable table;
  // Four spellings of the user and three of the share, with one token each. The capital form
  // JÜRGEN was not added as a spelling; it is found because letters compare in any case.
  EXPECT_EQ("user-01 user-01 user-01 user-01 share-01 share-01 share-01",
            veldmask::MaskText(masker, table,
                               "j\xc3\xbcrgen ju\xcc\x88rgen j\xfcrgen J\xc3\x9cRGEN "
                               "Caf\xc3\xa9 Fotos Cafe\xcc\x81 Fotos Caf\xe9 Fotos"));
  EXPECT_EQ(2u, table.size()) << "one item each";
  // As a URL escapes them.
  EXPECT_EQ("?u=user-01&s=share-01 smb://x/share-01/",
            veldmask::MaskText(masker, table,
                               "?u=j%C3%BCrgen&s=caf%c3%a9%20fotos smb://x/Caf%C3%A9%20Fotos/"));
  // Still two after the URL forms: %C3%BC and %c3%a9 are read as the bytes they stand for, with
  // hex digits of either case, and %20 as the blank inside the share's name.
  EXPECT_EQ(2u, table.size()) << "one item each";
}

// The device's names of letters with a case in one or two UTF-8 bytes
// (Latin, Greek, Cyrillic, Armenian), in any mix of cases, composed or
// decomposed, in UTF-8 or Latin-1: each spelling gets the name's token; a
// word one letter away keeps its text.
TEST(TextMaskerTest, NamesOfEveryCasedScriptMatchInAnyCase) {
  // The rows below refer to these names by position, so add new ones at the end; inserting one in
  // the middle would silently pair rows with the wrong name.
  const std::vector<std::string> names = {
      "j\xc3\xbcrgen",                                             // jürgen
      "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9",  // дмитрий
      "\xc5\x82ukasz",                                             // łukasz
      "\xc5\x9e"
      "ENOL",                                      // ŞENOL
      "\xce\x9d\xce\xaf\xce\xba\xce\xbf\xcf\x82",  // Νίκος
      "\xd4\xb1\xd6\x80\xd5\xa1\xd5\xb4",          // Արամ
      "gro\xc3\x9f",                               // groß
      "\xc4\xb0smail",                             // İsmail
      "\xc4\xb1\xc5\x9f\xc4\xb1k",                 // ışık
      "m\xfcller",                                 // Latin-1 müller
      "\xd0\xb2\xd0\xb0\xd1\x81\xd1\x8f"
      "2",  // вася2
  };
  // Upper and lower case can differ in more than one byte: т is D1 82 but Т is D0 A2. The rows
  // therefore mix cases within a word, and the ones that must stay differ by a single letter, such
  // as Ý (C3 9D) for Ü (C3 9C), to catch a match that is too loose. Letters with unusual case
  // pairs have their own rows: σ, ς and Σ all match, and ISMAIL matches İsmail while ısmail, with
  // a dotless i, does not.
  struct Spelled {
    size_t name;  // index into names
    std::string text;
    // True if the text must get the name's token, false if it must come through unchanged.
    bool masked;
  } cases[] = {
      {0, "J\xc3\x9cRGEN", true},
      {0, "J\xc3\xbcRgEn", true},
      {0, "J\xc3\xbcrgen", true},
      {0, "JU\xcc\x88RGEN", true},
      {0, "J\xdcRGEN", true},
      {0, "j\xfcRgEn", true},
      {0, "J\xc3\x9dRGEN", false},  // Ý for Ü
      {0, "j\xc3\xbcrgem", false},
      {1, "\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9", true},  // Дмитрий
      {1, "\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x99", true},  // ДМИТРИЙ
      {1, "\xd0\xb4\xd0\x9c\xd0\xb8\xd0\xa2\xd1\x80\xd0\x98\xd0\xb9", true},  // дМиТрИй
      {1, "\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x98\xcc\x86", true},  // Й apart
      {1, "\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x98", false},  // ДМИТРИИ
      {1, "\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\xaf", false},  // ДМИТРИЯ
      {2, "\xc5\x81ukasz", true},
      {2, "\xc5\x81UKASZ", true},
      {2, "lukasz", false},
      {3,
       "\xc5\x9f"
       "enol",
       true},
      {3,
       "S\xcc\xa7"
       "ENOL",
       true},
      {3,
       "s\xcc\xa7"
       "enol",
       true},
      {3, "SENOL", false},
      {4, "\xce\x9d\xce\x8a\xce\x9a\xce\x9f\xce\xa3", true},          // ΝΊΚΟΣ
      {4, "\xce\xbd\xce\xaf\xce\xba\xce\xbf\xcf\x83", true},          // νίκοσ
      {4, "\xce\x9d\xce\xb9\xcc\x81\xce\xba\xce\xbf\xcf\x82", true},  // ί apart
      {4, "\xce\x9d\xce\xb9\xce\xba\xce\xbf\xcf\x82", false},         // Νικος
      {5, "\xd4\xb1\xd5\x90\xd4\xb1\xd5\x84", true},                  // ԱՐԱՄ
      {5, "\xd4\xb1\xd5\x90\xd4\xb1\xd5\x86", false},                 // ԱՐԱՖ
      {6, "GROSS", true},
      {6, "Gross", true},
      {6, "GRO\xe1\xba\x9e", true},
      {6, "Gro\xc3\x9f", true},
      {6, "GRO\xdf", true},
      {6, "grosz", false},
      {7, "ISMAIL", true},
      {7, "\xc4\xb0SMAIL", true},
      {7, "i\xcc\x87smail", true},
      {7, "\xc4\xb1smail", false},  // ısmail
      {8, "I\xc5\x9eIK", true},     // IŞIK
      {8, "I\xc5\x9f\xc4\xb1k", true},
      {8, "I\xc5\x9eIN", false},
      {9, "M\xdcLLER", true},
      {9, "M\xc3\x9cLLER", true},
      {9, "Mu\xcc\x88ller", true},
      {9, "M\xddLLER", false},
      {10,
       "\xd0\x92\xd0\x90\xd0\xa1\xd0\xaf"
       "2",
       true},  // ВАСЯ2
      {10,
       "\xd0\x92\xd0\x90\xd0\xa1\xd0\xaf"
       "3",
       false},
  };
  // All names go in as users of one masker, so a row marked false proves that the word matches
  // none of them, not just that it differs from its own name.
  std::vector<Term> terms;
  for (const std::string& name : names) terms.push_back({ItemKind::kUser, name});
  veldmask::AddOtherSpellings(terms);
  veldmask::TextMasker masker(terms);
  for (const Spelled& c : cases) {
    veldmask::TokenTable table;
    // Masks the name exactly as listed first, which gives it the first number in the new table and
    // yields the token to compare with.
    std::string token = veldmask::MaskText(masker, table, names[c.name]);
    // Without this token the next check would mean nothing, so the test stops here if the name
    // itself is not found.
    ASSERT_EQ("user-01", token) << names[c.name];
    // The name follows the spelling in the same text as a control. For a false row the result is,
    // for example, "on JÝRGEN, user-01". For a true row both places show user-01; a spelling found
    // but taken for a separate item would show up as user-02.
    EXPECT_EQ("on " + (c.masked ? token : c.text) + ", " + token,
              veldmask::MaskText(masker, table, "on " + c.text + ", " + names[c.name]))
        << c.text;
  }
}

// Paths and file names find the device's names in any case too: a home
// folder, a share, a file named after a user.
TEST(TextMaskerTest, NamesInPathsAndFileNamesMatchInAnyCase) {
  // AddOtherSpellings is not called here, so the matches below come from comparing case alone; the
  // texts keep the accent composed, as the terms do.
  veldmask::TextMasker masker(
      {{ItemKind::kUser, "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9"},
       {ItemKind::kShare, "Caf\xc3\xa9 Fotos"}});
  // Shared by all checks of this test, which is why each later one can expect the tokens given out
  // in the first.
  veldmask::TokenTable table;
  veldmask::TokenCache cache(table);
  veldmask::ItemCounts counts{};
  // Meets both names in plain text first, which fixes user-01 and share-01 for the paths and file
  // names that follow.
  EXPECT_EQ("user-01 share-01",
            veldmask::MaskText(masker, table,
                               "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9 "
                               "caf\xc3\xa9 fotos"));
  // The share is written in two mixes of case and still gives share-01 in both paths. The server
  // nas is no listed name; it becomes host-01 because of its place at the start of a UNC path. The
  // two files are different items, hence name-0001 and name-0002.
  EXPECT_EQ("/volume1/share-01/user-01/name-0001 \\\\host-01\\share-01\\name-0002",
            veldmask::MaskText(masker, table,
                               "/volume1/CAF\xc3\x89 FOTOS/\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0"
                               "\xd0\x98\xd0\x99/x.txt \\\\nas\\CAF\xc3\x89 Fotos\\y.txt"));
  // Goes through the cache, whereas the checks above used the table, and must still arrive at the
  // same token for the user.
  EXPECT_EQ("user-01.log",
            masker.MaskName("\xd0\x94\xd0\x9c\xd0\x98\xd0\xa2\xd0\xa0\xd0\x98\xd0\x99.log", cache,
                            counts));
  // Here the whole file name is the share's name, blank included, so nothing is left beside the
  // token.
  EXPECT_EQ("share-01", masker.MaskName("CAF\xc3\x89 FOTOS", cache, counts));
}

}  // namespace
