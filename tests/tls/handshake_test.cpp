// The TLS 1.3 handshake against real clients, and its refusals.
#include <gtest/gtest.h>

#include "tls/mini_client.h"
#include "tls/tls_fixture.h"

namespace lantrel::tls::test {
namespace {

TEST(Handshake, LibsslClientEchoes) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  SslClientOptions o;
  o.trustedCert = testKey(KeyKind::ecdsaP256).certPath;
  SslResult r = runSslClient(server.port(), o, "ping");
  ASSERT_TRUE(r.connected) << r.error;
  EXPECT_EQ(r.version, "TLSv1.3");
  EXPECT_EQ(r.echoed, "ping");
  server.waitForConnections(1);
}

}  // namespace
}  // namespace lantrel::tls::test
