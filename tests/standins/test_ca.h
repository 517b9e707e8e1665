// A throwaway certificate authority for the stand-in HTTPS servers.
//
// TestCA::Create makes a fresh CA key and self-signed certificate in memory;
// Issue signs a server certificate for 127.0.0.1 / localhost with it. The
// objects own their OpenSSL keys and certificates; the raw pointers they
// hand out stay valid while the object lives.
#ifndef VELDTEST_TEST_CA_H_
#define VELDTEST_TEST_CA_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace veldtest {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
typedef std::unique_ptr<X509, X509Free> X509Holder;
typedef std::unique_ptr<EVP_PKEY, PKeyFree> PKeyHolder;

// A certificate with its private key.
struct CertKey {
  X509Holder cert;
  PKeyHolder key;
  std::string CertPem() const;
  std::string KeyPem() const;
};

class TestCA {
 public:
  // A new CA named `commonName`. Throws std::runtime_error when OpenSSL fails.
  static TestCA Create(const std::string& commonName = "Veld Test CA");

  // A server certificate for IP 127.0.0.1 and DNS localhost, valid from an
  // hour ago for two days, signed by this CA.
  CertKey Issue(const std::string& commonName = "127.0.0.1") const;
  std::string CertPem() const { return ca_.CertPem(); }

 private:
  CertKey ca_;
};

// Writes `pem` over the CA bundle libcurl and OpenSSL read by default
// (kSystemCaBundle), so that only this CA is trusted. Refuses (false) outside
// the device sandbox, where it would replace the machine's own bundle.
extern const char kSystemCaBundle[];
bool TrustOnlyInSandbox(const std::string& pem);

}  // namespace veldtest

#endif  // VELDTEST_TEST_CA_H_
