/*
 * Checks how a certificate chain and private key are loaded from PEM text and from files, and
 * checks the PEM scanner underneath. A fixture generates real key material once per suite with the
 * openssl tool, in a temporary directory that all its tests share. Table runs keyPairFromPem over
 * many certificate and key pairings and compares the exact error messages.
 * KeyDetailsForTheHandshake checks the key fields that the handshake reads. FileErrors covers
 * loadKeyPair's file handling, and ScannerRules drives scanPem directly.
 */
#include <gtest/gtest.h>

#include "support/test_files.h"
#include "transport/keypair/key_pair.h"
#include "transport/keypair/pem.h"

namespace lantrel {
namespace {

using test::TempDir;

// Real key material made once by the openssl command-line tool.
class KeyPairFiles : public ::testing::Test {
 protected:
  // This runs once before the suite's first test, and dir lives until TearDownTestSuite, so every
  // test reads the same generated files.
  static void SetUpTestSuite() {
    dir = new TempDir();
    // set -e makes the shell exit non-zero at the first failing step, which fails the assertion
    // below. q hides each tool's own output.
    const std::string script = R"(set -e
cd ')" + dir->path() + R"('
q() { "$@" >/dev/null 2>&1; }
# RSA: PKCS #8 key (the default) and the same key as PKCS #1.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=rsa -days 1 -out rsa.crt
q openssl rsa -in rsa.key -traditional -out rsa-pkcs1.key
q openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa2.key -subj /CN=rsa2 -days 1 -out rsa2.crt
# An "RSA PRIVATE KEY" block holding PKCS #8 data.
sed 's/BEGIN PRIVATE KEY/BEGIN RSA PRIVATE KEY/; s/END PRIVATE KEY/END RSA PRIVATE KEY/' rsa.key > rsa-mislabelled.key
# ECDSA on each curve, SEC 1 keys with EC PARAMETERS first.
for c in prime256v1 secp384r1 secp521r1 secp256k1; do
  q openssl ecparam -name $c -genkey -out $c.key
  q openssl req -x509 -key $c.key -subj /CN=$c -days 1 -out $c.crt
done
q openssl ecparam -name prime256v1 -genkey -noout -out other-p256.key
q openssl genpkey -algorithm ed25519 -out ed.key
q openssl req -x509 -key ed.key -subj /CN=ed -days 1 -out ed.crt
q openssl genpkey -algorithm ed25519 -out ed2.key
q openssl genpkey -algorithm x25519 -out x25519.key
q openssl pkcs8 -topk8 -in rsa.key -v2 aes256 -passout pass:secret -out encrypted.key
# A chain: leaf and an intermediate with comments around the blocks.
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -subj /CN=ca -days 1 -out ca.crt
q openssl req -new -key prime256v1.key -subj /CN=leaf -out leaf.csr
q openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -set_serial 7 -days 1 -out leaf.crt
{ echo "Subject: leaf"; cat leaf.crt; echo "comment between"; cat ca.crt; echo "trailing text"; } > chain.crt
# DSA leaf, negative serial.
q openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa-params.pem
q openssl genpkey -paramfile dsa-params.pem -out dsa.key
q openssl req -x509 -key dsa.key -subj /CN=dsa -days 1 -out dsa.crt
q openssl req -x509 -key rsa.key -subj /CN=neg -days 1 -set_serial -5 -out negative-serial.crt
)";
    // The whole script is passed as one single-quoted bash argument, so its own single quotes,
    // such as those around the directory path, must be escaped first.
    ASSERT_EQ(test::shell("bash -c '" + escape(script) + "'"), 0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Each ' ends the quoted string, adds an escaped quote and reopens the string: ' becomes '\'' ,
  // which the shell joins back into one quote character.
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') out += "'\\''";
      else out.push_back(c);
    }
    return out;
  }
  static std::string read(const std::string& name) { return test::readFile(dir->file(name)); }
  static TempDir* dir;
};
// The static member is defined outside the class and stays null until the suite sets up.
TempDir* KeyPairFiles::dir = nullptr;

// Each of these blocks has a short body that is valid base64 but, as the "leaf not der" case
// shows, is not a parseable certificate. crl and trusted have block types that the certificate
// search skips.
const std::string crl = "-----BEGIN X509 CRL-----\nQUJD\n-----END X509 CRL-----\n";
const std::string trusted = "-----BEGIN TRUSTED CERTIFICATE-----\nQUJD\n-----END TRUSTED CERTIFICATE-----\n";
const std::string badDer = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";

TEST_F(KeyPairFiles, Table) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* error;  // nullptr: loads
    // This is the number of DER blocks expected in chain on success. Most cases hold only the
    // leaf.
    size_t chainLength = 1;
  };
  // The cases show several rules. A block labelled RSA PRIVATE KEY that holds PKCS #8 data still
  // loads. A second certificate block that is not valid DER is still kept and counted, so only the
  // leaf must parse. A BEGIN whose END names another type is passed over and a later block is
  // used. Skipped block types are listed in the message in the order they were met. Each message
  // is compared whole, so any change of wording breaks its case.
  const Case cases[] = {
      {"rsa pkcs8", read("rsa.crt"), read("rsa.key"), nullptr},
      {"rsa pkcs1", read("rsa.crt"), read("rsa-pkcs1.key"), nullptr},
      {"rsa block holding pkcs8", read("rsa.crt"), read("rsa-mislabelled.key"), nullptr},
      {"p256 with ec parameters first", read("prime256v1.crt"), read("prime256v1.key"), nullptr},
      {"p384", read("secp384r1.crt"), read("secp384r1.key"), nullptr},
      {"p521", read("secp521r1.crt"), read("secp521r1.key"), nullptr},
      {"another curve loads", read("secp256k1.crt"), read("secp256k1.key"), nullptr},
      {"ed25519", read("ed.crt"), read("ed.key"), nullptr},
      {"chain with comments", read("chain.crt"), read("prime256v1.key"), nullptr, 2},
      {"invalid second block still loads", read("rsa.crt") + badDer, read("rsa.key"), nullptr, 2},
      {"mismatched end skipped, later block found",
       "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CRL-----\n" + read("rsa.crt"), read("rsa.key"), nullptr},
      {"swapped files", read("rsa.key"), read("rsa.crt"),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"no pem in certificate", "just text\n", read("rsa.key"), "tls: failed to find any PEM data in certificate input"},
      {"skipped certificate types", trusted + crl, read("rsa.key"),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following "
       "types: [TRUSTED CERTIFICATE X509 CRL]"},
      {"no pem in key", read("rsa.crt"), "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", read("rsa.crt"), read("rsa.crt"),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"skipped key types", read("rsa.crt"), read("rsa.crt") + crl,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
       "the following types: [CERTIFICATE X509 CRL]"},
      {"rsa key for ecdsa leaf", read("prime256v1.crt"), read("rsa.key"),
       "tls: private key type does not match public key type"},
      {"ecdsa key for ed25519 leaf", read("ed.crt"), read("prime256v1.key"),
       "tls: private key type does not match public key type"},
      {"rsa key of another pair", read("rsa.crt"), read("rsa2.key"), "tls: private key does not match public key"},
      {"ecdsa key of another pair", read("prime256v1.crt"), read("other-p256.key"),
       "tls: private key does not match public key"},
      {"ecdsa key on another curve", read("prime256v1.crt"), read("secp384r1.key"),
       "tls: private key does not match public key"},
      {"ed25519 key of another pair", read("ed.crt"), read("ed2.key"), "tls: private key does not match public key"},
      {"encrypted key", read("rsa.crt"), read("encrypted.key"), "tls: failed to parse private key"},
      {"x25519 in pkcs8", read("rsa.crt"), read("x25519.key"),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"dsa leaf", read("dsa.crt"), read("rsa.key"), "tls: unknown public key algorithm"},
      {"leaf not der", badDer, read("rsa.key"), "x509: malformed certificate"},
      {"negative serial", read("negative-serial.crt"), read("rsa.key"), "x509: negative serial number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kp = keyPairFromPem(c.cert, c.key);
    if (c.error) {
      ASSERT_FALSE(kp);
      EXPECT_EQ(kp.error().message, c.error);
    } else {
      // On failure the error message is streamed, so a case that should load shows why it did not.
      ASSERT_TRUE(kp) << kp.error().message;
      EXPECT_EQ(kp->chain.size(), c.chainLength);
    }
  }
}

TEST_F(KeyPairFiles, KeyDetailsForTheHandshake) {
  auto rsa = keyPairFromPem(read("rsa.crt"), read("rsa-pkcs1.key"));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->keyType, KeyType::rsa);
  // The script makes a 2048-bit RSA key, which gives 2048 / 8 = 256 modulus bytes.
  EXPECT_EQ(rsa->rsaModulusBytes, 256u);
  auto ec = keyPairFromPem(read("secp384r1.crt"), read("secp384r1.key"));
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->keyType, KeyType::ecdsa);
  // curveNid holds OpenSSL's NID for the curve, here the one for P-384.
  EXPECT_EQ(ec->curveNid, NID_secp384r1);
  auto chain = keyPairFromPem(read("chain.crt"), read("prime256v1.key"));
  ASSERT_TRUE(chain);
  // Blocks are kept in file order, leaf first, as DER.
  EXPECT_EQ(chain->chain[1], scanPem(read("ca.crt")).at(0).bytes);
}

TEST_F(KeyPairFiles, FileErrors) {
  const std::string missing = dir->file("missing.pem");
  // When the certificate file is missing, the message names that path with an open failure.
  auto a = loadKeyPair(missing, dir->file("rsa.key"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "open " + missing + ": no such file or directory");
  // The certificate file is read first: its failure wins even when the key is missing too.
  auto b = loadKeyPair(missing, missing);
  EXPECT_EQ(b.error().message, "open " + missing + ": no such file or directory");
  // A directory can be opened but fails on read, so the message starts with read rather than open.
  auto c = loadKeyPair(dir->file("rsa.crt"), dir->path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "read " + dir->path() + ": is a directory");
  // The correct pair also loads through the file path.
  auto d = loadKeyPair(dir->file("rsa.crt"), dir->file("rsa.key"));
  EXPECT_TRUE(d);
}

// Each case lists, in order, the block types that scanPem returns. An empty list means the text
// held no acceptable block.
TEST(Pem, ScannerRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> types;
  };
  // A BEGIN line must start at the start of a line. Trailing spaces, tabs and CR after markers and
  // body lines are allowed, but other text after END rejects the block. Header lines up to a blank
  // line are skipped. A block with bad base64 is dropped while the scan goes on to the next one.
  // An unterminated block yields nothing. The final END may lack a newline.
  const Case cases[] = {
      {"begin must start a line", "x-----BEGIN A-----\nQUJD\n-----END A-----\n", {}},
      {"trailing blanks and cr", "-----BEGIN A-----  \r\nQUJD\r\n-----END A----- \t\r\n", {"A"}},
      {"headers ignored", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nQUJD\n-----END A-----\n", {"A"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A"}},
      {"bad base64 skipped", "-----BEGIN A-----\nQU*D\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n",
       {"B"}},
      {"text after end on its line", "-----BEGIN A-----\nQUJD\n-----END A----- x\n", {}},
      {"ends after begin", "-----BEGIN A-----\n", {}},
      {"blanks inside body", "-----BEGIN A-----\nQU JD\n\tQUJD\n-----END A-----", {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (auto& b : scanPem(c.text)) got.push_back(b.type);
    EXPECT_EQ(got, c.types);
  }
  // Blanks and tabs inside the body are dropped before decoding, so the two four-character groups
  // join into one six-byte result.
  auto blocks = scanPem("-----BEGIN A-----\nQU JD\n\tQUJD\n-----END A-----");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(std::string(blocks[0].bytes.begin(), blocks[0].bytes.end()), "ABCABC");
}

}  // namespace
}  // namespace lantrel
