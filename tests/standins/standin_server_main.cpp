// veld-standin-server: the stand-in support and account HTTPS servers as a
// program, for the demo and for trying the module by hand.
//
// Usage: veld-standin-server [--support-port P] [--account-port Q]
//            [--record-dir D] [--ca-out FILE] [--trust-in-sandbox]
//            [--support-reply JSON] [--account-reply JSON]
//
// Each given port gets one server on 127.0.0.1 (port 0: a free one); both
// answer both endpoints (the module sends its form to the account server's
// base URL, see libveldaccount). Without any port option one server starts
// on a free port. A fresh test CA signs their certificate; --ca-out writes
// its PEM to FILE, --trust-in-sandbox writes it over the sandbox's CA bundle
// (refused outside veld-sandbox). Requests are recorded below D/support and
// D/account (see standin_records.h). Prints one line per server,
// "support https://127.0.0.1:P" / "account https://127.0.0.1:Q", then
// "ready", and runs until SIGINT or SIGTERM. In a reply, "{record}" becomes
// the number of the answered request's record (with --record-dir).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

#include "file_holder.h"
#include "standin_https_server.h"
#include "test_ca.h"

namespace {

const char kUsage[] =
    "usage: veld-standin-server [--support-port P] [--account-port Q] [--record-dir D]\n"
    "           [--ca-out FILE] [--trust-in-sandbox] [--support-reply JSON]\n"
    "           [--account-reply JSON]\n";

struct Options {
  int supportPort = -1, accountPort = -1;
  std::string recordDir, caOut, supportReply, accountReply;
  bool trustInSandbox = false;
};

bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

bool Parse(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--trust-in-sandbox") {
      opt->trustInSandbox = true;
      continue;
    }
    if (arg == "--help" || i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--support-port") {
      if (!ParsePort(value, &opt->supportPort)) return false;
    } else if (arg == "--account-port") {
      if (!ParsePort(value, &opt->accountPort)) return false;
    } else if (arg == "--record-dir") {
      opt->recordDir = value;
    } else if (arg == "--ca-out") {
      opt->caOut = value;
    } else if (arg == "--support-reply") {
      opt->supportReply = value;
    } else if (arg == "--account-reply") {
      opt->accountReply = value;
    } else {
      return false;
    }
  }
  if (opt->supportPort < 0 && opt->accountPort < 0) opt->supportPort = 0;
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  veldtest::FileHolder fp(fopen(path.c_str(), "w"));
  if (!fp) return false;
  bool ok = fwrite(text.data(), 1, text.size(), fp.get()) == text.size();
  return (fclose(fp.release()) == 0) && ok;
}

std::unique_ptr<veldtest::StandinHttpsServer> StartServer(const char* role, int port,
                                                          const veldtest::CertKey& cert,
                                                          const Options& opt) {
  std::string dir = opt.recordDir.empty() ? "" : opt.recordDir + "/" + role;
  std::unique_ptr<veldtest::StandinHttpsServer> server(new veldtest::StandinHttpsServer(cert, dir));
  if (!opt.supportReply.empty())
    server->SetReply(veldtest::kSupportCreatePath, veldtest::StandinReply::Text(opt.supportReply));
  if (!opt.accountReply.empty())
    server->SetReply(veldtest::kAccountAuthPath, veldtest::StandinReply::Text(opt.accountReply));
  if (!server->Start(port)) {
    fprintf(stderr, "veld-standin-server: cannot listen on 127.0.0.1:%d\n", port);
    return nullptr;
  }
  printf("%s %s\n", role, server->BaseUrl().c_str());
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, &opt)) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Blocked before the server threads start, so that Wait below gets them.
  const veldtest::StopSignals stopSignals;
  try {
    veldtest::TestCA ca = veldtest::TestCA::Create();
    veldtest::CertKey cert = ca.Issue();
    if (!opt.caOut.empty() && !WriteText(opt.caOut, ca.CertPem())) {
      fprintf(stderr, "veld-standin-server: cannot write %s: %s\n", opt.caOut.c_str(),
              strerror(errno));
      return 1;
    }
    if (opt.trustInSandbox && !veldtest::TrustOnlyInSandbox(ca.CertPem())) {
      fprintf(stderr, "veld-standin-server: cannot replace %s (only inside veld-sandbox)\n",
              veldtest::kSystemCaBundle);
      return 1;
    }
    std::unique_ptr<veldtest::StandinHttpsServer> support, account;
    if (opt.supportPort >= 0 && !(support = StartServer("support", opt.supportPort, cert, opt)))
      return 1;
    if (opt.accountPort >= 0 && !(account = StartServer("account", opt.accountPort, cert, opt)))
      return 1;
    puts("ready");
    fflush(stdout);
    stopSignals.Wait();
  } catch (const std::exception& e) {
    fprintf(stderr, "veld-standin-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
