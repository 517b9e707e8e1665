/*
 * Turns the command line into a HostOptions in one pass from left to right, then checks the
 * options that depend on each other and fills in the defaults derived from others. Values with a
 * fixed form are checked as they are read, and the first bad one ends the parse with a usage
 * error. A repeated option replaces its earlier value, except --server-name, which adds to a list.
 */
#include "options.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace veldhost {
namespace {

// The path needs room for its terminating null, so ParseOptions refuses a size of 108 and the
// longest path it takes has 107 characters.
const size_t kMaxSocketPath = 108;  // sun_path of struct sockaddr_un

// Goes to stdout for --help and to stderr below an error message. The defaults and ranges in it
// are plain text that repeats HostOptions and the checks in ParseOptions (10 seconds, 4 workers),
// so a change there needs one here.
const char kUsage[] =
    "usage: veld-webapid [--listen ADDR:PORT|unix:PATH] [--socket-group NAME]\n"
    "                    [--front-body-dir DIR]\n"
    "                    [--server-name NAME]... [--head-deadline SECONDS]\n"
    "                    [--modules DIR] [--web DIR] [--state DIR]\n"
    "                    [--token-file FILE] [--workers N] [--user NAME]\n"
    "       veld-webapid --new-login-code [--state DIR]\n"
    "\n"
    "  --listen ADDR:PORT  address to serve HTTP on (default 127.0.0.1:5000; port 0 picks one)\n"
    "  --listen unix:PATH  serve HTTP on a Unix socket at PATH instead (for a web server in\n"
    "                      front); the socket is mode 0600, or 0660 with --socket-group\n"
    "  --socket-group NAME the group (a front's) that may connect to the Unix socket\n"
    "  --front-body-dir DIR the folder where the front keeps the request bodies it read\n"
    "                      whole (nginx's client_body_temp_path); on the Unix socket an\n"
    "                      upload may then come as the name of such a file instead of its\n"
    "                      bytes\n"
    "  --server-name NAME  a host name the Host header may give, beside localhost and IP\n"
    "                      addresses (repeatable)\n"
    "  --head-deadline S   a request head must be complete S seconds (1 to 10, default 10)\n"
    "                      after the connection is taken; a body must then keep 1 KiB/s\n"
    "  --modules DIR       load every lib*.so in DIR that exports GetAPITable\n"
    "                      (default: the lib folder beside this program's folder)\n"
    "  --web DIR           serve the files of DIR at / (index.html for /)\n"
    "  --state DIR         sessions, access keys, uploads, polling tasks (default\n"
    "                      /run/veld-webapid)\n"
    "  --token-file FILE   the API token for scripts (Authorization: Bearer TOKEN),\n"
    "                      created (mode 0600) when missing (default: STATE/token)\n"
    "  --workers N         worker processes serving requests (default 4)\n"
    "  --user NAME         the administrator that logins act for (default admin)\n"
    "\n"
    "  --new-login-code    print a fresh one-time login code for the host that keeps its\n"
    "                      state in DIR, and end\n"
    "\n"
    "At start one line 'login: http://ADDR:PORT/login#code=CODE' is printed: the\n"
    "address logs a browser in once, within 30 minutes.\n";

// Takes digits only, so a sign or a space is refused, and leaves *port alone on failure. Port 0
// passes.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // With at most five digits the value cannot exceed 99999, so atoi cannot overflow; "70000" gets
  // this far and fails the range test below.
  int value = atoi(text.c_str());
  if (value > 65535) return false;
  *port = value;
  return true;
}

// Cuts the program's path twice, once for its file name and once for its folder:
// /opt/veld/bin/host gives /opt/veld/bin, then /opt/veld/lib. If the link cannot be read, the
// result is "lib", relative to the working directory.
std::string ProgramLibDir() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "lib";
  // readlink adds no terminating null; the size passed to it leaves one byte of the buffer free
  // for this.
  self[n] = '\0';
  std::string path(self);
  std::string dir = path.substr(0, path.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/lib";
}

// Returns the exit status so that ParseOptions can report and leave in one statement; `arg` may be
// null when there is no value worth showing.
int UsageError(const char* what, const char* arg) {
  fprintf(stderr, "veld-webapid: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", kUsage);
  return 2;
}

}  // namespace

// After a usage error *options may already hold the values read before the bad one.
int ParseOptions(int argc, char** argv, HostOptions* options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--new-login-code") {
      // The loop goes on, so --state may stand before or after this flag.
      options->newLoginCode = true;
      continue;
    }
    // From here on an option needs a value. A last argument without one may be a misspelt flag or
    // a known option cut short, hence the message that covers both.
    if (i + 1 >= argc) return UsageError("unknown option or missing value", argv[i]);
    std::string value = argv[++i];
    if (option == "--listen" && value.compare(0, 5, "unix:") == 0) {
      options->socketPath = value.substr(5);
      if (options->socketPath.empty() || options->socketPath[0] != '/' ||
          options->socketPath.size() >= kMaxSocketPath) {
        return UsageError("--listen unix: takes an absolute path", value.c_str());
      }
    } else if (option == "--listen") {
      // The last --listen wins: an earlier unix: path must go, or the host would still appear to
      // be set to a socket.
      options->socketPath.clear();
      // Splitting at the last colon leaves those inside an IPv6 address alone: "[::1]:8080" gives
      // the address "[::1]" and port 8080.
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          !ParsePort(value.substr(colon + 1), &options->listenPort)) {
        return UsageError("--listen takes ADDR:PORT", value.c_str());
      }
      options->listenAddress = value.substr(0, colon);
    } else if (option == "--socket-group") {
      if (value.empty()) return UsageError("--socket-group takes a group name", nullptr);
      options->socketGroup = value;
    } else if (option == "--front-body-dir") {
      if (value.empty() || value[0] != '/') {
        return UsageError("--front-body-dir takes an absolute path", value.c_str());
      }
      options->frontBodyDir = value;
    } else if (option == "--server-name") {
      // The colon in the set refuses a name with a port, such as "example.com:80", and the slash
      // refuses a whole URL.
      if (value.empty() || value.find_first_of(" /:@") != std::string::npos) {
        return UsageError("--server-name takes a host name", value.c_str());
      }
      options->serverNames.push_back(value);
    } else if (option == "--head-deadline") {
      // atoi gives 0 for text that does not begin with a number, and the lower bound then refuses
      // it.
      options->headDeadlineSeconds = atoi(value.c_str());
      if (options->headDeadlineSeconds < 1 || options->headDeadlineSeconds > 10) {
        return UsageError("--head-deadline takes 1 to 10", value.c_str());
      }
    } else if (option == "--modules") {
      options->modulesDir = value;
    } else if (option == "--web") {
      options->webDir = value;
    } else if (option == "--state") {
      options->stateDir = value;
    } else if (option == "--token-file") {
      options->tokenFile = value;
    } else if (option == "--workers") {
      options->workers = atoi(value.c_str());
      if (options->workers < 1 || options->workers > 64) {
        return UsageError("--workers takes 1 to 64", value.c_str());
      }
    } else if (option == "--user") {
      if (value.empty()) return UsageError("--user takes a name", nullptr);
      options->user = value;
    } else {
      // `i` has already moved on to the value, so the option's own name is one back.
      return UsageError("unknown option", argv[i - 1]);
    }
  }
  // Checked after the loop so that the order of options does not matter and the final --listen
  // counts: a unix: path followed by an ADDR:PORT makes --socket-group an error.
  if (!options->socketGroup.empty() && options->socketPath.empty()) {
    return UsageError("--socket-group needs --listen unix:PATH", nullptr);
  }
  if (!options->frontBodyDir.empty() && options->socketPath.empty()) {
    return UsageError("--front-body-dir needs --listen unix:PATH", nullptr);
  }
  if (options->modulesDir.empty()) options->modulesDir = ProgramLibDir();
  // Derived only now because --state may come after --token-file or be absent; with no options at
  // all this gives /run/veld-webapid/token.
  if (options->tokenFile.empty()) options->tokenFile = options->stateDir + "/token";
  return -1;
}

}  // namespace veldhost
