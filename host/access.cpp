/*
 * Settles who is calling: a request passes with the API token or with the cookie of a live
 * session, and one-time login codes are issued and used up here too. Init has to succeed first,
 * since it fills the token, the two directory paths and the administrator name that the other
 * AccessControl methods read. Each session and each code is a file named by its random hex id.
 * Nothing about them is cached in memory, so removing the file ends them for every process that
 * shares the state directory.
 */
#include "access.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <algorithm>
#include <memory>

#include "internal.h"

namespace veldhost {
using veldwebapi::JsonToText;
using veldwebapi::MakeDirs;
using veldwebapi::RandomHex;
using veldwebapi::ReadWholeFile;
using veldwebapi::WriteFileAtomic;

namespace {

const size_t kTokenBytes = 32;

// Ids and codes become file names, so this check also keeps "/" and "." out of the paths built
// from them. Uppercase digits are refused: with length 2, "ab" passes and "AB" fails.
bool IsHex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::vector<std::string> GroupsOf(const std::string& user, const std::string& adminUser) {
  if (user == adminUser) return {"administrators", "admin"};
  return {"users"};
}

// Looks for "administrators" alone; membership in "admin" by itself would not count.
bool IsAdministrator(const Caller& caller) {
  return std::find(caller.groups.begin(), caller.groups.end(), "administrators") !=
         caller.groups.end();
}

bool AccessControl::Init(const std::string& stateDir, const std::string& tokenFile,
                         const std::string& adminUser) {
  adminUser_ = adminUser;
  sessionsDir_ = stateDir + "/sessions";
  codesDir_ = stateDir + "/login-codes";
  for (const std::string& dir : {sessionsDir_, codesDir_}) {
    if (!MakeDirs(dir, 0700).Ok()) {
      fprintf(stderr, "veld-webapid: cannot create %s: %s\n", dir.c_str(), strerror(errno));
      return false;
    }
  }
  std::string text;
  // A read that fails is treated like an empty or blank file: no token is taken from it and a new
  // one is made below.
  if (ReadWholeFile(tokenFile, &text).Ok()) token_ = Trim(text);
  if (!token_.empty()) return true;
  token_ = RandomHex(kTokenBytes);
  size_t slash = tokenFile.rfind('/');
  // The steps run in order and stop at the first failure: a token was drawn, its folder exists,
  // the file is written. For "/token" slash is 0 and for "token" it is npos, so neither has a
  // folder to create.
  if (token_.empty() ||
      (slash != std::string::npos && slash > 0 &&
       !MakeDirs(tokenFile.substr(0, slash), 0700).Ok()) ||
      !WriteFileAtomic(tokenFile, token_ + "\n", 0600).Ok()) {
    fprintf(stderr, "veld-webapid: cannot create the token file %s: %s\n", tokenFile.c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

bool AccessControl::IsToken(const std::string& candidate) const {
  // Without this, an empty candidate would equal a token that was never loaded.
  if (token_.empty()) return false;
  // Every byte of the longer text is looked at, whatever differs first.
  size_t length = std::max(candidate.size(), token_.size());
  // The loop pads the shorter text with zero bytes, so "ab" and "ab" plus a NUL byte would come
  // out equal. A difference in length therefore sets a bit here, which the ORs below can never
  // clear.
  unsigned char diff = candidate.size() == token_.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < candidate.size() ? candidate[i] : 0;
    unsigned char b = i < token_.size() ? token_[i] : 0;
    diff |= a ^ b;
  }
  return diff == 0;
}

std::string AccessControl::SessionPath(const std::string& sessionId) const {
  return sessionsDir_ + "/" + sessionId;
}

std::string AccessControl::CreateSession(const std::string& language) const {
  std::string id = RandomHex(32);
  if (id.empty()) return "";
  Json::Value record(Json::objectValue);
  record["user"] = adminUser_;
  record["lang"] = language;
  record["expires"] = static_cast<Json::Int64>(time(nullptr) + kSessionLifetimeSeconds);
  // The id is returned only once its record is stored, so a caller never gets an id that
  // LookupSession cannot find.
  if (!WriteFileAtomic(SessionPath(id), JsonToText(record), 0600).Ok()) return "";
  return id;
}

void AccessControl::EndSession(const std::string& sessionId) const {
  if (IsHex(sessionId, 64)) unlink(SessionPath(sessionId).c_str());
}

std::string AccessControl::CodePath(const std::string& code) const {
  return codesDir_ + "/" + code;
}

// A code file holds its expiry (seconds since the epoch) and nothing else.
std::string AccessControl::CreateLoginCode() const {
  time_t now = time(nullptr);
  for (const std::string& name : veldos::EntryNames(codesDir_)) {
    std::string text;
    // Names that are not 64 hex digits are left alone. Text without a leading number reads as 0
    // and so counts as expired.
    if (IsHex(name, 64) && ReadWholeFile(CodePath(name), &text).Ok() &&
        atoll(text.c_str()) <= static_cast<long long>(now)) {
      unlink(CodePath(name).c_str());
    }
  }
  std::string code = RandomHex(32);
  if (code.empty() ||
      !WriteFileAtomic(CodePath(code), std::to_string(now + kLoginCodeLifetimeSeconds) + "\n", 0600)
           .Ok()) {
    return "";
  }
  return code;
}

bool AccessControl::UseLoginCode(const std::string& code) const {
  // The expiry is read before the unlink because the file is gone afterwards. Two workers may both
  // read it, but unlink succeeds for one of them.
  std::string text;
  if (!IsHex(code, 64) || !ReadWholeFile(CodePath(code), &text).Ok()) return false;
  // Whoever removes the file has used the code; an expired one goes too.
  if (unlink(CodePath(code).c_str()) != 0) return false;
  return atoll(text.c_str()) > static_cast<long long>(time(nullptr));
}

bool AccessControl::LookupSession(const std::string& sessionId, Caller* caller) const {
  if (!IsHex(sessionId, 64)) return false;
  std::string text;
  Json::Value record;
  // The order matters: the fields are looked up only after the text has parsed to an object. A
  // damaged record means no session, and its file stays.
  if (!ReadWholeFile(SessionPath(sessionId), &text).Ok() ||
      !VELD::WebAPIUtil::ParseStrictJson(text, &record) || !record.isObject() ||
      !record["user"].isString() || !record["expires"].isIntegral()) {
    return false;
  }
  if (record["expires"].asLargestInt() <= static_cast<Json::Int64>(time(nullptr))) {
    unlink(SessionPath(sessionId).c_str());
    return false;
  }
  caller->user = record["user"].asString();
  // Groups are worked out anew from the current administrator name, not stored, so a session made
  // under a former name gets plain user rights.
  caller->groups = GroupsOf(caller->user, adminUser_);
  caller->language = record["lang"].isString() ? record["lang"].asString() : "";
  caller->bySession = true;
  return true;
}

bool AccessControl::FromHeaders(const std::string& authorization, const std::string& cookie,
                                Caller* caller) const {
  const std::string bearer = "Bearer ";
  // A header shorter than the prefix compares unequal, so substr is reached only when the prefix
  // is there. A wrong token does not end the check: the cookie is still tried.
  if (authorization.compare(0, bearer.size(), bearer) == 0 &&
      IsToken(Trim(authorization.substr(bearer.size())))) {
    caller->user = adminUser_;
    caller->groups = GroupsOf(adminUser_, adminUser_);
    caller->language.clear();
    caller->bySession = false;
    return true;
  }
  std::string sessionId = CookieValue(cookie, kSessionCookie);
  return !sessionId.empty() && LookupSession(sessionId, caller);
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = Trim(header.substr(pos, end - pos));
    size_t eq = pair.find('=');
    // The first cookie of that name wins, and the split is at the first "=", so "a=b=c" gives
    // "b=c" for "a". Pairs without "=" are skipped.
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

bool IsLanguageCode(const std::string& code) {
  if (code.size() < 2 || code.size() > 8) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace veldhost
