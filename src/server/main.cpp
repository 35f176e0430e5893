// lantrel: publishes one directory tree over HTTPS. No arguments, no
// environment: every setting is a constant of the build.
#include <openssl/crypto.h>

#include "build_settings.h"
#include "server/server.h"
#include "transport/log.h"

int main() {
  // libcrypto would otherwise read its configuration file (or the one its
  // environment names) and load its error texts on first use.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  lantrel::Settings settings{lantrel::build::addr, lantrel::build::root, lantrel::build::certFile,
                             lantrel::build::keyFile};
  // Not fatal: the inherited limit still serves, only fewer clients at once.
  (void)lantrel::raiseDescriptorLimit();
  lantrel::Server server(settings);
  lantrel::logLine(lantrel::startupLine(settings));
  if (auto opened = server.open(); !opened) lantrel::fatal(opened.error());
  lantrel::fatal(server.serve());
}
