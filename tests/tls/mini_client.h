// A small TLS 1.3 client for tests, built on the project's own primitives.
// It can send ClientHellos of any shape (to drive the server's checks), do a
// full handshake (with a HelloRetryRequest when asked for one, and with either
// hybrid group), and then send and receive arbitrary records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/tls/crypto.h"
#include "transport/tls/handshake_assembler.h"
#include "transport/tls/record_protection.h"
#include "transport/tls/tls_types.h"
#include "tls/hello_builder.h"

namespace lantrel::tls::test {

class MiniClient {
 public:
  explicit MiniClient(uint16_t port);
  ~MiniClient();
  MiniClient(const MiniClient&) = delete;
  MiniClient& operator=(const MiniClient&) = delete;

  int fd() const { return fd_; }

  // handshake: a full TLS 1.3 handshake. Returns "" on success, else what went wrong.
  std::string handshake(HelloShape shape);

  // After a handshake:
  // sendRecord: protects content as the given inner type under the current keys.
  void sendRecord(ContentType type, std::span<const uint8_t> content);
  // sealRecord: the record sendRecord would send, without sending it.
  std::vector<uint8_t> sealRecord(ContentType type, std::span<const uint8_t> content);
  void sendRaw(std::span<const uint8_t> bytes);
  // Incoming: the next record, decrypted when keys are in force; nullopt at
  // end of stream. wireLength is the record's length field.
  struct Incoming {
    uint8_t type = 0;
    std::vector<uint8_t> content;
    size_t wireLength = 0;
  };
  std::optional<Incoming> readRecord();
  // clientKeyUpdate: moves the client's write keys on (after sending KeyUpdate).
  void updateWriteKeys();
  void updateReadKeys();

  uint16_t suite() const { return suite_; }
  uint16_t group() const { return group_; }
  bool helloRetried() const { return helloRetried_; }
  const std::string& alpn() const { return alpn_; }
  uint64_t bytesReceived() const { return received_; }

 private:
  std::optional<std::vector<uint8_t>> readExact(size_t n);
  std::optional<std::vector<uint8_t>> nextHandshakeMessage();

  int fd_ = -1;
  uint64_t received_ = 0;
  HandshakeAssembler assembler_;
  RecordProtection13 readKeys_;
  RecordProtection13 writeKeys_;
  bool readProtected_ = false;
  bool writeProtected_ = false;
  uint16_t suite_ = 0;
  uint16_t group_ = 0;
  bool helloRetried_ = false;
  std::string alpn_;
};

}  // namespace lantrel::tls::test
