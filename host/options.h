// Command line of veld-webapid.
#ifndef VELD_HOST_OPTIONS_H_
#define VELD_HOST_OPTIONS_H_

#include <string>
#include <vector>

namespace veldhost {

struct HostOptions {
  std::string listenAddress = "127.0.0.1";
  int listenPort = 5000;                 // 0: any free port (printed in the login line)
  std::string socketPath;                // --listen unix:PATH: serve on this Unix socket instead
  std::string socketGroup;               // the group that may connect to the Unix socket
  std::string frontBodyDir;              // the front's folder of request bodies it read whole
  std::vector<std::string> serverNames;  // host names (beside localhost and IP
                                         // literals) that a Host header may give
  int headDeadlineSeconds = 10;          // a whole request head must arrive within this
  std::string modulesDir;                // default: <program dir>/../lib
  std::string webDir;                    // empty: no static files
  std::string stateDir = "/run/veld-webapid";
  std::string tokenFile;  // default: <state>/token
  int workers = 4;
  std::string user = "admin";  // the administrator that logins act for
  bool newLoginCode = false;   // only print a fresh login code for the host of --state
};

// Parses argv into *options. Returns -1 to go on, else the exit status the
// program ends with (0 after --help; 2 after a usage error, told on stderr).
int ParseOptions(int argc, char** argv, HostOptions* options);

}  // namespace veldhost

#endif  // VELD_HOST_OPTIONS_H_
