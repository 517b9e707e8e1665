// Test CA with OpenSSL's C API: EC P-256 keys, SHA-256 signatures.
#include "test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace veldtest {

// Creates short-lived certificates in memory for the tests: a self-signed CA, and server
// certificates signed by it. TestCA::Create and Issue both make a fresh key and pass it to
// NewCert, which differs only in signer and extensions. OpenSSL failures tested through Check
// become exceptions, whereas TrustOnlyInSandbox reports failure by returning false.
const char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
typedef std::unique_ptr<BIO, BioFree> BioHolder;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

PKeyHolder NewKey() {
  PKeyHolder key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the caller frees it.
  return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ours is freed, and before the check so that a throw does not
  // leak it.
  X509_EXTENSION_free(ext);
  Check(added == 1, "X509_add_ext");
}

// A certificate for `key` named `commonName`; issuer null means self-signed.
X509Holder NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                   EVP_PKEY* issuerKey) {
  static std::atomic<long> serial{1};
  X509Holder cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The counter keeps serials apart within a process, the shifted time between runs: at time 1000
  // the first is 256000 + 1 = 256001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + (time(nullptr) << 8));
  // Starting an hour in the past tolerates clocks that disagree slightly; the end lies two days
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Veld Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // A self-signed certificate copies its own subject here, so the name entries must already be in
  // place.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // "hash" is computed from the public key set above. This must precede the authority identifier,
  // which reads the signer's subject identifier, and for a CA the signer is this same certificate.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they connect to with these entries; the IP entry matches
    // StandinServer::BaseUrl.
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all the fields and extensions above.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

std::string CertKey::CertPem() const {
  BioHolder bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string CertKey::KeyPem() const {
  BioHolder bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted and can be loaded without
  // a prompt.
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

TestCA TestCA::Create(const std::string& commonName) {
  TestCA ca;
  ca.ca_.key = NewKey();
  ca.ca_.cert = NewCert(ca.ca_.key.get(), commonName, nullptr, nullptr);
  return ca;
}

CertKey TestCA::Issue(const std::string& commonName) const {
  CertKey issued;
  issued.key = NewKey();
  issued.cert = NewCert(issued.key.get(), commonName, ca_.cert.get(), ca_.key.get());
  return issued;
}

bool TrustOnlyInSandbox(const std::string& pem) {
  if (access("/run/veld-sandbox", F_OK) != 0) return false;
  // The temporary file sits in the bundle's own directory, so the rename stays on one file system
  // and replaces the bundle in one step. The old contents are not merged in: afterwards the file
  // holds just `pem`.
  std::string tmp = std::string(kSystemCaBundle) + ".veldtest";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ok = (close(fd) == 0) && ok;
  return ok && rename(tmp.c_str(), kSystemCaBundle) == 0;
}

}  // namespace veldtest
