// Logins: the API token for scripts (read from or created in the token
// file), one-time login codes that a browser exchanges for a session
// (files under <state>/login-codes/), sessions shared by every worker
// through files under <state>/sessions/, and the checks every API call
// passes.
//
// Nothing here logs or returns a token, a code or a session id in any
// message.
#ifndef VELD_HOST_ACCESS_H_
#define VELD_HOST_ACCESS_H_

#include <string>
#include <vector>

namespace veldhost {

constexpr const char kSessionCookie[] = "veld_sid";
constexpr int kSessionLifetimeSeconds = 12 * 3600;
constexpr int kLoginCodeLifetimeSeconds = 30 * 60;

struct Caller {
  std::string user;
  std::vector<std::string> groups;
  std::string language;  // the session's; "" for bearer or tid callers
  // Logged in by the session cookie, the one credential a browser sends of
  // itself, also with a request another page makes it send. A bearer token
  // or an access key is sent only by a client that holds it.
  bool bySession = false;
};

// The groups of `user`: the administrator's, or plain users'.
std::vector<std::string> GroupsOf(const std::string& user, const std::string& adminUser);
// True when the caller is a member of the administrators group.
bool IsAdministrator(const Caller& caller);

class AccessControl {
 public:
  // Reads the token file, or creates it (mode 0600, 32 random bytes as hex)
  // when it is missing or empty. False with a message on stderr on failure.
  bool Init(const std::string& stateDir, const std::string& tokenFile,
            const std::string& adminUser);
  const std::string& Token() const { return token_; }

  // Constant-time comparison with the token.
  bool IsToken(const std::string& candidate) const;
  // Creates a session for the administrator with `language` (validated by
  // the caller); returns its id, "" on failure.
  std::string CreateSession(const std::string& language) const;
  // A fresh login code, good for one login within kLoginCodeLifetimeSeconds;
  // "" on failure. Codes that have expired are removed on the way.
  std::string CreateLoginCode() const;
  // True when `code` is a live login code; it is used up by this call, so
  // of two workers that race for one code only one wins.
  bool UseLoginCode(const std::string& code) const;
  // Ends a session (nothing when there is none).
  void EndSession(const std::string& sessionId) const;
  // The caller of a live session.
  bool LookupSession(const std::string& sessionId, Caller* caller) const;
  // The caller authenticated by request headers: "Authorization: Bearer
  // TOKEN" or the session cookie. False when neither holds.
  bool FromHeaders(const std::string& authorization, const std::string& cookie,
                   Caller* caller) const;

 private:
  std::string SessionPath(const std::string& sessionId) const;
  std::string CodePath(const std::string& code) const;

  std::string token_;
  std::string sessionsDir_;
  std::string codesDir_;
  std::string adminUser_;
};

// The value of cookie `name` in a Cookie header, "" when absent.
std::string CookieValue(const std::string& header, const std::string& name);
// True for 2 to 8 of [a-z0-9_].
bool IsLanguageCode(const std::string& code);

}  // namespace veldhost

#endif  // VELD_HOST_ACCESS_H_
