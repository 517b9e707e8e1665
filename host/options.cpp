#include "options.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace veldhost {
namespace {

const char kUsage[] =
    "usage: veld-webapid [--listen ADDR:PORT] [--modules DIR] [--web DIR] [--state DIR]\n"
    "                    [--token-file FILE] [--workers N] [--user NAME]\n"
    "\n"
    "  --listen ADDR:PORT  address to serve HTTP on (default 127.0.0.1:5000; port 0 picks one)\n"
    "  --modules DIR       load every lib*.so in DIR that exports GetAPITable\n"
    "                      (default: the lib folder beside this program's folder)\n"
    "  --web DIR           serve the files of DIR at / (index.html for /)\n"
    "  --state DIR         sessions, access keys, uploads, polling tasks (default\n"
    "                      /run/veld-webapid)\n"
    "  --token-file FILE   the login token, created (mode 0600) when missing\n"
    "                      (default: STATE/token)\n"
    "  --workers N         worker processes serving requests (default 4)\n"
    "  --user NAME         the administrator that logins act for (default admin)\n"
    "\n"
    "At start one line 'login: http://ADDR:PORT/login?token=TOKEN' is printed.\n";

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = atoi(text.c_str());
  if (value > 65535) return false;
  *port = value;
  return true;
}

std::string ProgramLibDir() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "lib";
  self[n] = '\0';
  std::string path(self);
  std::string dir = path.substr(0, path.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/lib";
}

int UsageError(const char* what, const char* arg) {
  fprintf(stderr, "veld-webapid: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", kUsage);
  return 2;
}

}  // namespace

int ParseOptions(int argc, char** argv, HostOptions* options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return UsageError("unknown option or missing value", argv[i]);
    std::string value = argv[++i];
    if (option == "--listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          !ParsePort(value.substr(colon + 1), &options->listenPort)) {
        return UsageError("--listen takes ADDR:PORT", value.c_str());
      }
      options->listenAddress = value.substr(0, colon);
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
      return UsageError("unknown option", argv[i - 1]);
    }
  }
  if (options->modulesDir.empty()) options->modulesDir = ProgramLibDir();
  if (options->tokenFile.empty()) options->tokenFile = options->stateDir + "/token";
  return -1;
}

}  // namespace veldhost
