// The agent's self-signed certificate and the host identity helpers.
#include "ardentis/registration/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ardentis/registration/host.h"
#include "ardentis/registration/outbound.h"
#include "support.h"
#include "support/child.h"
#include "support/files.h"

using namespace ardentis::registration;
using testing_support::CapturedLogger;
using testing_support::TempDir;

namespace {

using testsupport::readFile;

struct ParsedCert {
  std::string serialHex;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  long validitySeconds = 0;
  bool ca = false;
  uint32_t keyUsage = 0;
  uint32_t extKeyUsage = 0;
  int keyBits = 0;
  std::string subject;
  bool selfSigned = false;
};

ParsedCert parse(const std::string& pem) {
  ParsedCert out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return out;
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  out.serialHex = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  out.validitySeconds = days * 86400L + secs;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      if (ASN1_STRING_length(n->d.iPAddress) == 4)
        out.ips.push_back(fmt::format("{}.{}.{}.{}", d[0], d[1], d[2], d[3]));
    }
  }
  GENERAL_NAMES_free(names);
  X509_check_purpose(x, -1, 0);
  out.ca = X509_check_ca(x) != 0;
  out.keyUsage = X509_get_key_usage(x);
  out.extKeyUsage = X509_get_extended_key_usage(x);
  out.keyBits = EVP_PKEY_get_bits(X509_get0_pubkey(x));
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  out.subject = buf;
  out.selfSigned = X509_verify(x, X509_get0_pubkey(x)) == 1;
  X509_free(x);
  return out;
}

OutboundSettings httpsSettings(const std::filesystem::path& dir) {
  OutboundSettings s;
  s.installDir = dir;
  s.https = true;
  s.localIP = "10.1.2.3";
  s.localHostname = "web01";
  s.keyBits = 2048;
  s.subject.country = "FR";
  s.subject.locality = "Lyon";
  return s;
}

}  // namespace

TEST(AgentCertificate, FirstStartMakesPrivateFilesThatTheNextStartReuses) {
  TempDir dir;
  CapturedLogger log;
  auto s = httpsSettings(dir.path);
  auto made = ensureAgentCertificate(s, log.logger);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  for (auto p : {agentCertificatePath(dir.path), agentKeyPath(dir.path)}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  std::string pem = readFile(agentCertificatePath(dir.path));
  std::string key = readFile(agentKeyPath(dir.path));
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);  // one block
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(log.contains("initRestClient - certificate's SAN IPAddresse: 10.1.2.3"));

  ParsedCert c = parse(pem);
  EXPECT_EQ(c.ips, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(c.dns, (std::vector<std::string>{"web01.kelvoran.local", "discovery"}));
  EXPECT_EQ(c.validitySeconds, 87658L * 3600L);
  EXPECT_TRUE(c.ca);
  EXPECT_TRUE(c.selfSigned);
  EXPECT_EQ(c.keyUsage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                              KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(c.extKeyUsage, static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  EXPECT_EQ(c.subject, "/C=FR/O=kelvoran.local/O=Kelvoran/L=Lyon/CN=discovery");
  EXPECT_LE(c.serialHex.size(), 32u);  // below 2^128

  // The next start finds it and changes nothing.
  auto again = ensureAgentCertificate(s, log.logger);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(readFile(agentCertificatePath(dir.path)), pem);
  EXPECT_EQ(readFile(agentKeyPath(dir.path)), key);

  // Deleting the certificate makes a new key and certificate with a new serial number.
  std::filesystem::remove(agentCertificatePath(dir.path));
  ASSERT_TRUE(*ensureAgentCertificate(s, log.logger));
  ParsedCert c2 = parse(readFile(agentCertificatePath(dir.path)));
  EXPECT_NE(c2.serialHex, c.serialHex);
  EXPECT_NE(readFile(agentKeyPath(dir.path)), key);
}

TEST(AgentCertificate, ExistingFilesWithLooseModesAreTightenedOnRewrite) {
  TempDir dir;
  auto p = dir.path / "k";
  std::ofstream(p) << "old content that is longer";
  chmod(p.c_str(), 0644);
  ASSERT_TRUE(writePrivateFile(p, "new"));
  struct stat st {};
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(p), "new");
}

TEST(AgentCertificate, SharedClientInHttpsModeMakesA4096BitCertificate) {
  TempDir dir;
  CapturedLogger log;
  auto s = httpsSettings(dir.path);
  s.keyBits = 4096;
  auto client = initRestClient(s, log.logger);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(parse(readFile(agentCertificatePath(dir.path))).keyBits, 4096);
  ASSERT_TRUE((*client)->options().caBundle);
  // The bundle holds the agent's own certificate beside the system roots.
  EXPECT_NE((*client)->options().caBundle->find(readFile(agentCertificatePath(dir.path))),
            std::string::npos);
}

TEST(AgentCertificate, HttpModeNeverMakesOne) {
  TempDir dir;
  CapturedLogger log;
  auto s = httpsSettings(dir.path);
  s.https = false;
  auto client = initRestClient(s, log.logger);
  ASSERT_TRUE(client);
  EXPECT_FALSE(std::filesystem::exists(agentCertificatePath(dir.path)));
  EXPECT_FALSE((*client)->options().caBundle);
}

TEST(AgentCertificate, AddressThatIsNotAnIpLeavesOnlyDnsNames) {
  auto files = makeSelfSignedCertificate({}, "h.example", "localhost", 1024);
  ASSERT_TRUE(files) << files.error();
  ParsedCert c = parse(files->certificatePem);
  EXPECT_TRUE(c.ips.empty());
  EXPECT_EQ(c.dns, (std::vector<std::string>{"h.example", "discovery"}));
}

TEST(HostIdentity, IsValidIP) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"10.0.0.5", true},       {"::1", true},        {"fe80::1", true}, {"::ffff:10.0.0.5", true},
      {"10.0.0.5:8080", false}, {"webserver", false}, {"", false},       {"10.0.0", false},
      {"10.0.0.256", false},    {" 10.0.0.5", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidIP(c.text), c.valid) << c.text;
}

TEST(HostIdentity, HostnameIsTheKernelName) {
  CapturedLogger log;
  char buf[256] = {0};
  gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(GetLocalHostname(log.logger), buf);
}

namespace {

// GetLocalIP in a fresh network namespace prepared by `setup` (shell commands).
std::string localIPInNamespace(const std::string& setup) {
  return testsupport::inNewNetworkNamespace(setup, [] { return GetLocalIP(); });
}

}  // namespace

TEST(HostIdentity, LinkLocalOnlyHostIsLocalhost) {
  EXPECT_EQ(localIPInNamespace("ip link set lo up && ip link add d0 type veth peer name d0p && "
                               "ip addr add 169.254.7.9/16 dev d0 && ip link set d0 up"),
            "localhost");
}

TEST(HostIdentity, FirstUsableIPv4IsTaken) {
  EXPECT_EQ(localIPInNamespace(
                "ip link set lo up && ip link add d0 type veth peer name d0p && "
                "ip addr add 169.254.7.9/16 dev d0 && ip link set d0 up && "
                "ip addr add fd00::5/64 dev d0 && "
                "ip link add d1 type veth peer name d1p && ip addr add 10.9.8.7/24 dev d1 && "
                "ip link set d1 up"),
            "10.9.8.7");
}
