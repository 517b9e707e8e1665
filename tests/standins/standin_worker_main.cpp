// veld-standin-worker: one stand-in HTTPS server in a process of its own,
// started by the test-side StandinServer (standin_server.h).
//
// Usage: veld-standin-worker --cert PEM --key PEM --record-dir D
//            --control-dir C [--port P] [--whole-parts]
//
// Records every request below D and answers what C/replies.json configures
// (standin_records.h). Prints "port N" on stdout once it listens, then runs
// until SIGTERM, SIGINT or the death of the process that started it.
#include <openssl/pem.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <stdexcept>
#include <string>

#include "standin_https_server.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

bool LoadCertKey(const std::string& certFile, const std::string& keyFile, veldtest::CertKey* out) {
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_file(certFile.c_str(), "r"));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file(keyFile.c_str(), "r"));
  if (!certBio || !keyBio) return false;
  out->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  out->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  return out->cert && out->key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string certFile, keyFile, recordDir, controlDir;
  int port = 0;
  bool wholeParts = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--whole-parts") {
      wholeParts = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    std::string value = argv[++i];
    if (arg == "--cert")
      certFile = value;
    else if (arg == "--key")
      keyFile = value;
    else if (arg == "--record-dir")
      recordDir = value;
    else if (arg == "--control-dir")
      controlDir = value;
    else if (arg == "--port")
      port = atoi(value.c_str());
    else
      return 2;
  }
  if (certFile.empty() || keyFile.empty() || recordDir.empty() || controlDir.empty()) {
    fputs(
        "usage: veld-standin-worker --cert PEM --key PEM --record-dir D --control-dir C\n"
        "           [--port P] [--whole-parts]\n",
        stderr);
    return 2;
  }
  // Blocked before the server threads start, so that Wait below gets them.
  const veldtest::StopSignals stopSignals;
  // No server left behind when the test dies without stopping it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  try {
    veldtest::CertKey cert;
    if (!LoadCertKey(certFile, keyFile, &cert)) {
      fprintf(stderr, "veld-standin-worker: cannot read %s / %s\n", certFile.c_str(),
              keyFile.c_str());
      return 1;
    }
    veldtest::StandinHttpsServer server(cert, recordDir, controlDir, wholeParts);
    if (!server.Start(port)) {
      fprintf(stderr, "veld-standin-worker: cannot listen on 127.0.0.1:%d\n", port);
      return 1;
    }
    printf("port %d\n", server.Port());
    fflush(stdout);
    stopSignals.Wait();
  } catch (const std::exception& e) {
    fprintf(stderr, "veld-standin-worker: %s\n", e.what());
    return 1;
  }
  return 0;
}
