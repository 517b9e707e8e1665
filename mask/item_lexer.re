// The item automaton (see item_lexer.h); re2c generates item_lexer.cpp from
// this file at build time.
#include "item_lexer.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

namespace veldmask {

namespace {

// A byte an e-mail address's local part may hold (`localch` below).
bool IsLocalByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

}  // namespace

void EmailReach::Find(const char* from, const char* end) {
  from_ = from;
  const void* sign = memchr(from, '@', static_cast<size_t>(end - from));
  at_ = sign ? static_cast<const char*>(sign) : end;
  // A URL writes the '@' as "%40"; the text ends with a NUL, so the two
  // bytes after a '%' can be read.
  if (from < urlFrom_ || from > urlAt_ || !urlAt_) {
    urlFrom_ = from;
    urlAt_ = end;
    for (const char* p = from; (sign = memchr(p, '%', static_cast<size_t>(end - p)));) {
      p = static_cast<const char*>(sign) + 1;
      if (p[0] == '4' && p[1] == '0') {
        urlAt_ = p - 1;
        break;
      }
    }
  }
  at_ = std::min(at_, urlAt_);
  runStart_ = at_;
  // Without a sign no address can start: the run of address bytes at the
  // text's end is not read again from each of its words.
  if (at_ == end) return;
  while (runStart_ > from && IsLocalByte(static_cast<unsigned char>(runStart_[-1]))) --runStart_;
}

bool MixedWordMayHoldName(const unsigned char* first, const unsigned char* last,
                          const WordStarts& wordStarts) {
  return ForEachNameStart(first, last, [&](const unsigned char* start, const unsigned char* end) {
    size_t length = static_cast<size_t>(end - start);
    return (wordStarts[*start] & (uint64_t(1) << (length < 63 ? length : 63))) != 0;
  });
}

Lexeme NextCandidate(const char* at, const char* until, const char* end,
                     const WordStarts& wordStarts, EmailReach& reach, const char** start,
                     const char** next) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(at);
  const unsigned char* limit = reinterpret_cast<const unsigned char*>(end);
  const unsigned char* marker = cursor;
  const unsigned char* first = cursor;
  // A word or byte is a candidate when a device name may start with it.
  auto candidate = [&](Lexeme lexeme) {
    size_t word = lexeme == Lexeme::kWord ? static_cast<size_t>(cursor - first) : 0;
    return (wordStarts[*first] & (uint64_t(1) << (word < 63 ? word : 63))) != 0;
  };
  const bool blankStartsNothing = !(wordStarts[static_cast<unsigned char>(' ')] & 1);
  auto found = [&](Lexeme lexeme) {
    *start = reinterpret_cast<const char*>(first);
    *next = reinterpret_cast<const char*>(cursor);
    return lexeme;
  };
  /*!rules:re2c
    re2c:api:style = free-form;
    re2c:define:YYCTYPE = "unsigned char";
    re2c:define:YYCURSOR = cursor;
    re2c:define:YYMARKER = marker;
    re2c:yyfill:enable = 0;

    hex = [0-9A-Fa-f];
    h16 = hex{1,4};
    octet = "25" [0-5] | "2" [0-4] [0-9] | "1" [0-9] [0-9] | [1-9]? [0-9];
    ipv4 = octet "." octet "." octet "." octet;
    // Some tools print every octet with three digits ("192.168.001.020").
    padded = octet | "0" [0-9]{1,2};
    ipv4padded = padded "." padded "." padded "." padded;
    ls32 = h16 ":" h16 | ipv4;
    ipv6 = (h16 ":"){6} ls32
         | "::" (h16 ":"){5} ls32
         | h16? "::" (h16 ":"){4} ls32
         | ((h16 ":"){0,1} h16)? "::" (h16 ":"){3} ls32
         | ((h16 ":"){0,2} h16)? "::" (h16 ":"){2} ls32
         | ((h16 ":"){0,3} h16)? "::" h16 ":" ls32
         | ((h16 ":"){0,4} h16)? "::" ls32
         | ((h16 ":"){0,5} h16)? "::" h16
         | ((h16 ":"){0,6} h16)? "::";
    mac = (hex{2} [:-]){5} hex{2} | hex{4} "." hex{4} "." hex{4};
    letter = [A-Za-z\x80-\xff];
    // Letters and digits; a run of letters of another script ends where
    // digits follow it (Chinese or Japanese text puts no space before an
    // address or a MAC), so no word holds such a letter before a digit.
    high = [\x80-\xff];
    word = ([A-Za-z0-9] | high+ [A-Za-z])+ high* | high+;
    // The forms of the tokens (item_kind.cpp): text already shaped like one
    // is an item of its own, so that the mapping gives it back as it was.
    tokenshape = ("ip" | "ip6" | "mac" | "mail" | "name") "-" [0-9]{4,}
               | ("host" | "domain" | "serial" | "disk" | "user" | "group" | "share") "-" [0-9]{2,};
    // The words of one script; any other word mixes ASCII with other bytes.
    asciiword = [A-Za-z0-9]+;
    highword = high+;
    localch = [A-Za-z0-9._%+\x80-\xff-];
    domainch = [A-Za-z0-9\x80-\xff-];
    email = localch+ "@" domainch+ ("." domainch+)* "." letter{2,};
    // As a URL's query writes one ("user=alice%40example.com").
    urlemail = localch+ "%40" domainch+ ("." domainch+)* "." letter{2,};
    // The label as logs, JSON ("serial": "..."), XML (<serial>...) and udev
    // (ID_SERIAL_SHORT=...) write it.
    label = 'serial' ([ _]? ('number' | 'num' | 'no' | 'short'))? | 's/n';
    quote = ["'];
    serial = label "."? quote? ([ \t]* [:=#>] [ \t]* | [ \t]+) quote? [A-Za-z0-9] [A-Za-z0-9_-]{3,};
    // A disk's name below /dev/disk/by-id/ (udev, zfs, smartd): its bus,
    // model and serial, the parts split by '_'.
    diskname = ("ata" | "nvme" | "scsi" | "usb") "-" [A-Za-z0-9._-]* ("_" [A-Za-z0-9.:-]+)+;

    // The text ends with a NUL byte; one inside it is a byte like others.
    [\x00] {
      if (cursor > limit) goto ended;
      if (candidate(Lexeme::kOther)) return found(Lexeme::kOther);
      continue;
    }
    serial                       { return found(Lexeme::kSerial); }
    diskname                     { return found(Lexeme::kDiskName); }
    "/volume" [0-9]+ "/"         { return found(Lexeme::kVolumePath); }
    // The same escaped by a URL ("%2Fvolume1%2F") and by JSON ("\/volume1\/").
    "%2" [Ff] "volume" [0-9]+ "%2" [Ff] { return found(Lexeme::kUrlVolumePath); }
    "\\/volume" [0-9]+ "\\/"     { return found(Lexeme::kJsonVolumePath); }
    "\\\\" [A-Za-z0-9]           { return found(Lexeme::kUncPath); }
    // The kernel's firewall log writes a frame's header as one run of hex
    // pairs: "MAC=" destination, source, type (and VLAN tags).
    "MAC=" hex{2} (":" hex{2}){11,} { return found(Lexeme::kMacHeader); }
    mac                          { return found(Lexeme::kMac); }
    ipv6                         { return found(Lexeme::kIpv6); }
    ipv4padded                   { return found(Lexeme::kIpv4); }
    tokenshape                   { return found(Lexeme::kTokenShape); }
    asciiword | highword {
      if (candidate(Lexeme::kWord)) return found(Lexeme::kWord);
      if (*cursor == ' ' && blankStartsNothing) ++cursor;
      continue;
    }
    word {
      if (MixedWordMayHoldName(first, cursor, wordStarts)) return found(Lexeme::kMixedWord);
      if (*cursor == ' ' && blankStartsNothing) ++cursor;
      continue;
    }
    // A URL's escape: the word after it starts after its hex digits
    // ("from%2010.0.0.7", "by%20jsmith").
    "%" hex{2} {
      if (candidate(Lexeme::kOther)) return found(Lexeme::kOther);
      continue;
    }
    * {
      if (candidate(Lexeme::kOther)) return found(Lexeme::kOther);
      if (*cursor == ' ' && blankStartsNothing) ++cursor;
      continue;
    }
  */
  const unsigned char* stop = reinterpret_cast<const unsigned char*>(until);
  while (cursor < stop) {
    const char* here = reinterpret_cast<const char*>(cursor);
    if (here < reach.from() || here > reach.at()) reach.Find(here, end);
    // Most text holds no '@': where no e-mail address can start, an
    // automaton without them reads each byte once, where the one with them
    // reads a run of address bytes again from each of its words.
    const unsigned char* plain =
        std::min(stop, reinterpret_cast<const unsigned char*>(reach.runStart()));
    for (marker = first = cursor; cursor < plain; marker = first = cursor) {
      /*!use:re2c */
    }
    if (cursor >= stop) break;
    marker = first = cursor;
    /*!use:re2c
      email { return found(Lexeme::kEmail); }
      urlemail { return found(Lexeme::kEmail); }
    */
  }
  *start = *next = reinterpret_cast<const char*>(cursor);
  return Lexeme::kEnd;
ended:
  *start = *next = end;
  return Lexeme::kEnd;
}

}  // namespace veldmask
