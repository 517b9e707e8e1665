// The item automaton (see item_lexer.h); re2c generates item_lexer.cpp from
// this file at build time.
#include "item_lexer.h"

#include <stddef.h>

namespace veldmask {

namespace {

// The longest lexeme at `at`, with `*next` set to its end.
__attribute__((always_inline)) inline Lexeme NextLexeme(const char* at, const char* end,
                                                     const char** next) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(at);
  const unsigned char* limit = reinterpret_cast<const unsigned char*>(end);
  const unsigned char* marker = cursor;
  const unsigned char* start = cursor;
  auto done = [&](Lexeme lexeme) {
    *next = reinterpret_cast<const char*>(cursor);
    return lexeme;
  };
  (void)start;
  /*!re2c
    re2c:api:style = free-form;
    re2c:define:YYCTYPE = "unsigned char";
    re2c:define:YYCURSOR = cursor;
    re2c:define:YYMARKER = marker;
    re2c:define:YYLIMIT = limit;
    re2c:yyfill:enable = 0;
    re2c:eof = 0;

    hex = [0-9A-Fa-f];
    h16 = hex{1,4};
    octet = "25" [0-5] | "2" [0-4] [0-9] | "1" [0-9] [0-9] | [1-9]? [0-9];
    ipv4 = octet "." octet "." octet "." octet;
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
    wordch = [A-Za-z0-9\x80-\xff];
    localch = [A-Za-z0-9._%+\x80-\xff-];
    domainch = [A-Za-z0-9\x80-\xff-];
    email = localch+ "@" domainch+ ("." domainch+)* "." letter{2,};
    label = 'serial' ([ _]? ('number' | 'num' | 'no'))? | 's/n';
    serial = label "."? ([ \t]* [:=#] [ \t]* | [ \t]+) ["]? [A-Za-z0-9] [A-Za-z0-9_-]{3,};

    $                            { return done(Lexeme::kEnd); }
    email                        { return done(Lexeme::kEmail); }
    serial                       { return done(Lexeme::kSerial); }
    "/volume" [0-9]+ "/"         { return done(Lexeme::kVolumePath); }
    "\\\\" [A-Za-z0-9]           { return done(Lexeme::kUncPath); }
    mac                          { return done(Lexeme::kMac); }
    ipv6                         { return done(Lexeme::kIpv6); }
    ipv4                         { return done(Lexeme::kIpv4); }
    wordch+                      { return done(Lexeme::kWord); }
    *                            { return done(Lexeme::kOther); }
  */
}

}  // namespace

Lexeme NextCandidate(const char* at, const char* until, const char* end,
                     const WordStarts& wordStarts, const char** start, const char** next) {
  while (at < until) {
    Lexeme lexeme = NextLexeme(at, end, next);
    if (lexeme == Lexeme::kEnd) break;
    if (lexeme != Lexeme::kWord && lexeme != Lexeme::kOther) {
      *start = at;
      return lexeme;
    }
    size_t word = lexeme == Lexeme::kWord ? static_cast<size_t>(*next - at) : 0;
    if (wordStarts[static_cast<unsigned char>(*at)] & (uint64_t(1) << (word < 63 ? word : 63))) {
      *start = at;
      return lexeme;
    }
    at = *next;
  }
  *start = *next = at;
  return Lexeme::kEnd;
}

}  // namespace veldmask
