// host/nginx/make-certificate run as the front runs it, with real openssl:
// the CA a browser was told to trust stays while it is good, the server's
// certificate is renewed from it before it expires, and a key that does not
// belong to its certificate is refused. The front renews while it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "front_fixture.h"
#include "harness.h"

namespace {

const char kDir[] = "/run/certificate-test";

std::string Path(const char* name) { return std::string(kDir) + "/" + name; }

int MakeCertificate(std::string* out, const std::vector<std::string>& names = {}) {
  std::vector<std::string> argv = {veldtest::SourceDir() + "/host/nginx/make-certificate", kDir};
  argv.insert(argv.end(), names.begin(), names.end());
  return veldtest::RunProgram(argv, out);
}

int OpenSsl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return veldtest::RunProgram(argv, out);
}

// Whether `cert` verifies against the CA in `ca` as a server certificate
// for 127.0.0.1.
bool Verifies(const std::string& cert, const std::string& ca) {
  std::string out;
  return OpenSsl(
             {"verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_ip", "127.0.0.1", cert},
             &out) == 0;
}

// Replaces cert.pem (and key.pem) with one signed by the kept CA that
// expires in `days` days: an old certificate, as a device would have it.
void AgeServerCertificate(int days) {
  ASSERT_EQ(
      0, OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                  "/CN=localhost", "-keyout", Path("key.pem"), "-out", Path("old.csr")},
                 nullptr));
  veldtest::WriteFile(Path("old.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
  ASSERT_EQ(0, OpenSsl({"x509", "-req", "-in", Path("old.csr"), "-CA", Path("ca.pem"), "-CAkey",
                        Path("ca.key"), "-set_serial", "7", "-days", std::to_string(days),
                        "-extfile", Path("old.ext"), "-out", Path("cert.pem")},
                       nullptr));
}

bool GoodForDays(const std::string& cert, int days) {
  return OpenSsl({"x509", "-in", cert, "-noout", "-checkend", std::to_string(days * 86400)}) == 0;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(veldtest::InsideSandbox());
    veldtest::RemoveAll(kDir);
    std::string out;
    ASSERT_EQ(0, MakeCertificate(&out)) << out;
    ca_ = veldtest::ReadFile(Path("ca.pem"));
    cert_ = veldtest::ReadFile(Path("cert.pem"));
  }
  std::string ca_, cert_;
};

TEST_F(CertificateTest, AGoodCertificateIsKeptAndAnOldOneRenewedFromTheSameCa) {
  EXPECT_NE(std::string::npos, ca_.find("BEGIN CERTIFICATE"));
  EXPECT_TRUE(Verifies(Path("cert.pem"), Path("ca.pem")));
  std::string out;
  ASSERT_EQ(0, MakeCertificate(&out)) << out;
  EXPECT_EQ(cert_, veldtest::ReadFile(Path("cert.pem"))) << "a good certificate was replaced";
  EXPECT_NE(std::string::npos, out.find("good until")) << out;

  struct Case {
    int daysLeft;
    bool renewed;
  } cases[] = {{400, false}, {31, false}, {29, true}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daysLeft);
    AgeServerCertificate(c.daysLeft);
    std::string aged = veldtest::ReadFile(Path("cert.pem"));
    ASSERT_EQ(0, MakeCertificate(&out)) << out;
    std::string now = veldtest::ReadFile(Path("cert.pem"));
    EXPECT_EQ(c.renewed, now != aged) << out;
    // Whatever happened, the CA is the one the browser trusts, and the
    // pair in place belongs together.
    EXPECT_EQ(ca_, veldtest::ReadFile(Path("ca.pem")));
    EXPECT_TRUE(Verifies(Path("cert.pem"), Path("ca.pem")));
    std::string fromCert, fromKey;
    OpenSsl({"x509", "-in", Path("cert.pem"), "-noout", "-pubkey"}, &fromCert);
    OpenSsl({"pkey", "-in", Path("key.pem"), "-pubout"}, &fromKey);
    EXPECT_EQ(fromCert, fromKey);
    if (c.renewed) {
      EXPECT_TRUE(GoodForDays(Path("cert.pem"), 800));
      EXPECT_NE(std::string::npos, out.find("renewed")) << out;
    }
  }
}

// A new CA only where the old one cannot sign what is asked: other names,
// or too little time left. The run says so.
TEST_F(CertificateTest, ANewCaOnlyForOtherNamesOrAnExpiringCa) {
  std::string out;
  ASSERT_EQ(0, MakeCertificate(&out, {"localhost", "127.0.0.1", "::1", "nas.example"}));
  EXPECT_NE(ca_, veldtest::ReadFile(Path("ca.pem")));
  EXPECT_NE(std::string::npos, out.find("new CA")) << out;
  ca_ = veldtest::ReadFile(Path("ca.pem"));

  // A CA that ends within the lifetime of the certificate it would sign.
  ASSERT_EQ(0, OpenSsl({"req", "-x509", "-key", Path("ca.key"), "-days", "100", "-subj",
                        "/CN=old CA", "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                        "-addext", "keyUsage=critical,keyCertSign", "-out", Path("ca.pem")}));
  AgeServerCertificate(1);
  ASSERT_EQ(0, MakeCertificate(&out, {"localhost", "127.0.0.1", "::1", "nas.example"})) << out;
  EXPECT_TRUE(GoodForDays(Path("ca.pem"), 3000));
  EXPECT_TRUE(Verifies(Path("cert.pem"), Path("ca.pem")));
}

// A key that does not belong to its certificate (or CA) is refused and
// nothing is changed; a renewal cut short between the key and its
// certificate is finished.
TEST_F(CertificateTest, AKeyOfAnotherCertificateIsRefused) {
  const std::string otherKey = std::string(kDir) + "/other.key";
  ASSERT_EQ(0, OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", otherKey}));
  for (const char* key : {"key.pem", "ca.key"}) {
    SCOPED_TRACE(key);
    AgeServerCertificate(1);  // would be renewed, were the keys right
    std::string kept = veldtest::ReadFile(Path(key));
    veldtest::WriteFile(Path(key), veldtest::ReadFile(otherKey), 0600);
    std::string before = veldtest::ReadFile(Path("cert.pem"));
    std::string out;
    EXPECT_EQ(1, MakeCertificate(&out));
    EXPECT_EQ(before, veldtest::ReadFile(Path("cert.pem")));
    EXPECT_EQ(ca_, veldtest::ReadFile(Path("ca.pem")));
    veldtest::WriteFile(Path(key), kept, 0600);
  }

  // Cut short: the new key is in place, its certificate still beside the
  // old one.
  AgeServerCertificate(300);
  veldtest::WriteFile(Path("cert.pem.new"), veldtest::ReadFile(Path("cert.pem")));
  veldtest::WriteFile(Path("cert.pem"), cert_);
  std::string out;
  ASSERT_EQ(0, MakeCertificate(&out)) << out;
  EXPECT_FALSE(veldtest::Exists(Path("cert.pem.new")));
  EXPECT_TRUE(Verifies(Path("cert.pem"), Path("ca.pem")));
  EXPECT_EQ(ca_, veldtest::ReadFile(Path("ca.pem")));
}

// The server's certificate, as the front at `port` presents it.
std::string Presented(int port) {
  std::string out;
  veldtest::RunProgram({"sh", "-c",
                        "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -serial"},
                       &out);
  return out;
}

// While the front runs, a certificate that comes close to its end is
// renewed from the same CA and served without a restart.
TEST_F(CertificateTest, TheFrontRenewsWhileItRuns) {
  veldtest::RemoveAll("/run/certificate-test-web");
  veldtest::MakeDirs("/run/certificate-test-web");
  veldtest::WriteFile("/run/certificate-test-web/index.html", "page\n");
  AgeServerCertificate(400);
  fronttest::Front front;
  front.Start("unix:/run/certificate-test-socket/none.sock", "/run/certificate-test-web",
              {"--tls", kDir, "--certificate-check", "1"});
  EXPECT_EQ("serial=07\n", Presented(front.HttpsPort()));
  AgeServerCertificate(2);
  std::string served;
  for (int i = 0; i < 100 && (served = Presented(front.HttpsPort())) == "serial=07\n"; ++i) {
    usleep(100000);
  }
  EXPECT_NE("serial=07\n", served);
  EXPECT_EQ(ca_, veldtest::ReadFile(Path("ca.pem")));
  EXPECT_TRUE(GoodForDays(Path("cert.pem"), 800));
}

}  // namespace
