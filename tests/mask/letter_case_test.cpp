// Letters in any case: the table of case pairs, and how names compare.
#include "letter_case.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <map>
#include <set>

namespace {

using veldmask::LetterForm;

// The C library's own case mapping (its built-in C.UTF-8 locale) must agree
// with ours on every letter of one or two bytes whose capital and small
// letter are each other's; the only other letters we lower are final sigma
// and the title-case digraphs.
TEST(LetterCaseTest, EveryOneToOnePairOfTwoByteLettersIsKnown) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  ASSERT_NE(nullptr, utf8);
  const std::map<uint32_t, uint32_t> alsoLowered = {
      {0x1c5, 0x1c6}, {0x1c8, 0x1c9}, {0x1cb, 0x1cc}, {0x1f2, 0x1f3}, {0x3c2, 0x3c3}};
  int pairs = 0;
  for (uint32_t c = 0x80; c < veldmask::kTwoByteLimit; ++c) {
    auto small = static_cast<uint32_t>(towlower_l(c, utf8));
    bool pair = small != c && small >= 0x80 && small < veldmask::kTwoByteLimit &&
                static_cast<uint32_t>(towupper_l(small, utf8)) == c;
    pairs += pair;
    auto also = alsoLowered.find(c);
    uint32_t expected = pair ? small : also != alsoLowered.end() ? also->second : c;
    EXPECT_EQ(expected, veldmask::SmallLetter(c)) << std::hex << "U+" << c;
  }
  freelocale(utf8);
  EXPECT_GT(pairs, 400) << "the C library's locale knows these scripts' cases";
}

TEST(LetterCaseTest, NamesCompareInAnyCaseInTheirOwnForm) {
  struct Case {
    const char* name;
    bool latin1;
    const char* text;
    bool same;
  } cases[] = {
      {"j\xc3\xbcrgen", false, "J\xc3\x9cRGEN", true},
      {"j\xc3\xbcrgen", false, "J\xdcRGEN\xc3", false},       // Latin-1 bytes for a UTF-8 name
      {"j\xfcrgen", false, "J\xdcRGEN", true},                // no UTF-8: Latin-1
      {"J\xc3\x9c", true, "j\xc3\xbc", false},                // Latin-1 'Ã' then a C1 byte
      {"\xcf\x83\xce\xb5", false, "\xce\xa3\xce\x95", true},  // σε / ΣΕ
      {"\xcf\x82\xce\xb5", false, "\xcf\x83\xce\xb5", true},  // final sigma
      {"gro\xe1\xba\x9e", false, "GRO\xe1\xba\x9e", true},    // ẞ as it is
      {"ab", false, "\xc3\x81", false},
      {"\xe5\xbc\xa0\xe4\xbc\x9f", false, "\xe5\xbc\xa0\xe4\xbc\x9f", true},  // no case
  };
  for (const Case& c : cases) {
    LetterForm form = veldmask::FormOf(c.name, c.latin1);
    std::string small = veldmask::SmallLetters(c.name, form);
    ASSERT_EQ(strlen(c.text), small.size()) << c.name;
    EXPECT_EQ(c.same, veldmask::SameLetters(small, c.text, form)) << c.name << " / " << c.text;
  }
}

TEST(LetterCaseTest, ANameMayStartWithTheLeadByteOfEitherCase) {
  struct Case {
    const char* small;
    LetterForm form;
    std::set<unsigned char> first;
  } cases[] = {
      {"ab", LetterForm::kAscii, {'a', 'A'}},
      {"\xd1\x80\xd0\xbe", LetterForm::kUtf8, {0xd0, 0xd1}},  // ро / Ро
      {"\xcf\x83\xce\xb5", LetterForm::kUtf8, {0xce, 0xcf}},  // σε / Σε
      {"\xc3\xbc", LetterForm::kUtf8, {0xc3}},
      {"\xfc", LetterForm::kLatin1, {0xfc, 0xdc}},
      {"\xe5\xbc\xa0", LetterForm::kUtf8, {0xe5}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> first = veldmask::FirstBytes(c.small, c.form);
    EXPECT_EQ(c.first, std::set<unsigned char>(first.begin(), first.end())) << c.small;
  }
}

}  // namespace
