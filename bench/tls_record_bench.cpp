// Record protection cost: sealing and opening 16 KiB application-data
// records through the record layer (TLS 1.3 and TLS 1.2), against a bare libcrypto AEAD loop over
// the same buffers with the same keyed context.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "transport/tls/record_layer.h"

using namespace lantrel::tls;

namespace {

constexpr size_t recordSize = 16384;

// established: a record layer after a TLS 1.3 handshake with fixed keys,
// past the first records so every record is full size.
Secret secretFor(uint16_t suite) { return Secret(std::vector<uint8_t>(hashSize(findSuite13(suite)->hash), 0x33)); }

void establish(RecordLayer& rl, uint16_t suite) {
  const Secret secret = secretFor(suite);
  rl.setVersion(versionTls13);
  rl.installReadKeys(*findSuite13(suite), secret);
  rl.installWriteKeys(*findSuite13(suite), secret);
  rl.setHandshakeComplete();
  std::vector<uint8_t> warm(200000, 'w');
  RecordBuffer out;
  rl.sealApplicationData(warm, out, warm.size());
}

void sealRecord(benchmark::State& state) {
  RecordLayer rl;
  establish(rl, static_cast<uint16_t>(state.range(0)));
  std::vector<uint8_t> data(recordSize, 'd');
  RecordBuffer out;
  out.reserve(recordSize + 64);
  for (auto _ : state) {
    out.clear();
    rl.sealApplicationData(data, out, recordSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordSize));
}

// bareAead: the same AEAD calls on a context keyed once: nonce, header as
// additional data, the content and the type byte, the tag.
void bareAead(benchmark::State& state) {
  const char* name = state.range(0) == 0x1301 ? "AES-128-GCM" : state.range(0) == 0x1302 ? "AES-256-GCM" : "ChaCha20-Poly1305";
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> key(EVP_CIPHER_get_key_length(cipher), 0x33);
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  std::vector<uint8_t> data(recordSize, 'd');
  std::vector<uint8_t> out(recordSize + 64);
  uint8_t nonce[12] = {}, header[5] = {23, 3, 3, 0x40, 0x11}, tag[16];
  const uint8_t type = 23;
  uint64_t seq = 0;
  for (auto _ : state) {
    int len = 0;
    nonce[11] = static_cast<uint8_t>(++seq);
    std::memcpy(out.data(), header, 5);
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, header, 5);
    EVP_EncryptUpdate(ctx, out.data() + 5, &len, data.data(), static_cast<int>(data.size()));
    EVP_EncryptUpdate(ctx, out.data() + 5 + recordSize, &len, &type, 1);
    EVP_EncryptFinal_ex(ctx, out.data(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    std::memcpy(out.data() + 5 + recordSize + 1, tag, 16);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordSize));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// openRecord: full 16 KiB records through the incoming checks and the AEAD.
constexpr int openIterations = 2048;

void feed(RecordLayer& reader, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto space = reader.inputSpace(reader.inputBuffered() + 1);
    const size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    reader.inputReceived(n);
    bytes = bytes.subspan(n);
    while (reader.read().kind == ReadEvent::Kind::applicationData) {
    }
  }
}

// openRecords: the timed loop: full records sealed by writer beforehand,
// opened one per iteration by reader.
void openRecords(benchmark::State& state, RecordLayer& writer, RecordLayer& reader) {
  std::vector<uint8_t> data(recordSize, 'd');
  std::vector<RecordBuffer> records(openIterations);
  for (auto& r : records) writer.sealApplicationData(data, r, recordSize);
  size_t i = 0;
  for (auto _ : state) {
    const RecordBuffer& r = records[i++];
    auto space = reader.inputSpace(r.size());
    std::memcpy(space.data(), r.data(), r.size());
    reader.inputReceived(r.size());
    ReadEvent ev = reader.read();
    benchmark::DoNotOptimize(ev.data.data());
    if (ev.kind != ReadEvent::Kind::applicationData) state.SkipWithError("record did not open");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordSize));
}

void openRecord(benchmark::State& state) {
  const Suite13& suite = *findSuite13(static_cast<uint16_t>(state.range(0)));
  const Secret secret = secretFor(suite.id);
  RecordLayer writer, reader;
  writer.setVersion(versionTls13);
  writer.installWriteKeys(suite, secret);
  writer.setHandshakeComplete();
  reader.setVersion(versionTls13);
  reader.installReadKeys(suite, secret);
  reader.setHandshakeComplete();
  // The first records are small; the reader takes them to stay in step.
  std::vector<uint8_t> warm(200000, 'w');
  RecordBuffer warmOut;
  writer.sealApplicationData(warm, warmOut, warm.size());
  feed(reader, {warmOut.data(), warmOut.size()});
  openRecords(state, writer, reader);
}

// TLS 1.2: the same through RecordProtection12 (explicit nonces, and for
// the CBC suites HMAC-SHA1, a random IV per record and the constant-time
// opener).
void establish12(RecordLayer& writer, RecordLayer& reader, uint16_t id) {
  const Suite12& suite = *findSuite12(id);
  const KeyBlockLayout12 layout = keyBlockLayout(suite.cipher);
  const std::vector<uint8_t> mac(layout.macKey, 0x11), key(layout.key, 0x22), iv(layout.fixedIv, 0x33);
  const Keys12 keys{mac, key, iv};
  writer.setVersion(versionTls12);
  writer.installWriteKeys12(suite, keys);
  writer.setHandshakeComplete();
  reader.setVersion(versionTls12);
  reader.installReadKeys12(suite, keys);
  const uint8_t ccs[] = {20, 3, 3, 0, 1, 1};
  auto space = reader.inputSpace(sizeof ccs);
  std::memcpy(space.data(), ccs, sizeof ccs);
  reader.inputReceived(sizeof ccs);
  (void)reader.read();
  reader.setHandshakeComplete();
  std::vector<uint8_t> warm(200000, 'w');
  RecordBuffer warmOut;
  writer.sealApplicationData(warm, warmOut, warm.size());
  feed(reader, {warmOut.data(), warmOut.size()});
}

void sealRecord12(benchmark::State& state) {
  RecordLayer writer, reader;
  establish12(writer, reader, static_cast<uint16_t>(state.range(0)));
  std::vector<uint8_t> data(recordSize, 'd');
  RecordBuffer out;
  out.reserve(recordSize + 2048);
  for (auto _ : state) {
    out.clear();
    writer.sealApplicationData(data, out, recordSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordSize));
}

void openRecord12(benchmark::State& state) {
  RecordLayer writer, reader;
  establish12(writer, reader, static_cast<uint16_t>(state.range(0)));
  openRecords(state, writer, reader);
}

}  // namespace

BENCHMARK(sealRecord12)->Arg(0xc02b)->Arg(0xcca9)->Arg(0xc013);
BENCHMARK(openRecord12)->Arg(0xc02b)->Arg(0xcca9)->Arg(0xc013)->Iterations(openIterations);
BENCHMARK(sealRecord)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);
BENCHMARK(bareAead)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);
BENCHMARK(openRecord)->Arg(0x1301)->Arg(0x1303)->Iterations(openIterations);
