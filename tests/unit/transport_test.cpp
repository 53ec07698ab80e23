// The transport under the request path: its calls that never wait (what they
// report they wait for), the TLS handshake driven step by step, a plain
// request on a TLS port, and a large reply to a client that reads late.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "http/secure.h"
#include "http/send.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "tls/tls.h"
#include "tls/transport.h"

namespace halbek {
namespace {

// A self-signed ECDSA certificate and key written as PEM files.
class Certificate {
 public:
  // Builds a self-signed certificate: a P-256 key, X509 version value 2 (version 3 in the
  // encoding), serial 1, valid from now for 3600 seconds, and subject and issuer both
  // CN=localhost. It is signed with SHA-256. The certificate and key are written as site.crt and
  // site.key in a fresh temporary directory, and the key file is limited to owner read and write.
  Certificate() {
    char path[] = "/tmp/halbek-transport-XXXXXX";
    dir_ = mkdtemp(path);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen((dir_ + "/site.crt").c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen((dir_ + "/site.key").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    std::filesystem::permissions(dir_ + "/site.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  // Removes the directory together with both PEM files.
  ~Certificate() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

class TransportTest : public ::testing::Test {
 protected:
  // Each test gets a new socket pair. serverRoot is the certificate directory, so the relative
  // file names in block.tls resolve to the files Certificate wrote. The client context sets no
  // verification, which OpenSSL leaves off by default, so the self-signed certificate is accepted.
  // The client SSL works on the other end of the pair in connect state.
  void SetUp() override {
    ASSERT_TRUE(CreateSocketPair(serverSocket_, clientSocket_));
    config_.serverRoot = certificate_.dir() + "/";
    ServerBlock& block = config_.serverBlocks.emplace_back();
    block.tls = {"site.crt", "site.key", 1, 2};
    ASSERT_EQ(LoadTlsContexts(config_), 0);
    endpoint_ = AcquireTlsEndpoint(block);
    ASSERT_NE(endpoint_, nullptr);
    clientContext_ = SSL_CTX_new(TLS_client_method());
    client_ = SSL_new(clientContext_);
    SSL_set_fd(client_, static_cast<int>(clientSocket_.NativeHandle()));
    SSL_set_connect_state(client_);
  }
  // The session is freed before the context it was created from.
  void TearDown() override {
    SSL_free(client_);
    SSL_CTX_free(clientContext_);
  }

  // Runs both ends' handshakes in turn until each is done: the steps of the
  // server's must only ever want to read, never fail.
  void Handshake(Transport& server) {
    // The client takes one step on every turn; the server steps only until it reports kDone. The
    // loop runs at most 20 turns and ends once both sides are finished. A socket pair with room to
    // send never makes the server wait to write, which is why any other step fails the assertion.
    HandshakeStep step = HandshakeStep::kWantsReadable;
    for (int turn = 0; turn < 20 && (step != HandshakeStep::kDone || SSL_is_init_finished(client_) != 1); ++turn) {
      SSL_do_handshake(client_);
      if (step != HandshakeStep::kDone) step = server.ContinueHandshake();
      ASSERT_TRUE(step == HandshakeStep::kDone || step == HandshakeStep::kWantsReadable);
    }
    ASSERT_EQ(step, HandshakeStep::kDone);
    ASSERT_FALSE(server.HandshakePending());
  }

  // Declared first, so the PEM files exist before SetUp runs and are removed only after every
  // later member has been destroyed.
  Certificate certificate_;
  ServerConfig config_;
  std::shared_ptr<TlsEndpoint> endpoint_;
  Socket serverSocket_, clientSocket_;
  SSL_CTX* clientContext_ = nullptr;
  SSL* client_ = nullptr;
};

TEST_F(TransportTest, PlainCallsThatCannotGoOnSayWhatTheyWaitFor) {
  Transport server(serverSocket_);
  char buffer[64];
  TransportWait wants = TransportWait::kNone;
  // The client has sent nothing, so the read cannot go on and reports that it waits for the socket
  // to become readable.
  EXPECT_EQ(server.ReadSome(buffer, sizeof buffer, wants), kTransportWouldWait);
  EXPECT_EQ(wants, TransportWait::kReadable);
  const std::string block(64 * 1024, 'x');
  long sent = 0;
  // Writes 64 KiB blocks until the socket pair's buffer accepts no more; the loop ends on the
  // first result that is not positive.
  while ((sent = server.WriteSome(block.data(), block.size(), wants)) > 0) {
  }
  EXPECT_EQ(sent, kTransportWouldWait);
  EXPECT_EQ(wants, TransportWait::kWritable);
}

TEST_F(TransportTest, TlsHandshakeStepsThenBytesBothWaysWithBufferedInputReported) {
  Transport server(serverSocket_);
  // The second argument is a time limit in milliseconds, which AHandshakeOutOfTimeFails relies on
  // with a limit of 1.
  ASSERT_TRUE(server.BeginTls(endpoint_, 10000));
  EXPECT_EQ(server.ContinueHandshake(), HandshakeStep::kWantsReadable);  // nothing from the client yet
  Handshake(server);

  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(SSL_write(client_, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  char buffer[8];
  TransportWait wants;
  // The request is 35 bytes (16 + 17 + 2). Only 8 are taken here, which leaves 27 decrypted bytes
  // inside the session.
  EXPECT_EQ(server.ReadSome(buffer, sizeof buffer, wants), 8);
  // The rest of the record is inside the session: no wait on the socket sees it.
  EXPECT_TRUE(server.HasBufferedInput());
  EXPECT_FALSE(serverSocket_.HasPendingInput());
  std::string rest(request.size(), '\0');
  EXPECT_EQ(server.Receive(rest.data(), rest.size()), static_cast<long>(request.size() - 8));
  EXPECT_FALSE(server.HasBufferedInput());

  // "HTTP/1.1 200 OK\r\n" is 17 bytes, plus the final CR LF, giving 19.
  ASSERT_EQ(server.SendAll("HTTP/1.1 200 OK\r\n\r\n"), 19);
  // Zero-filled, so EXPECT_STREQ finds a NUL right after the 19 bytes read.
  char reply[32] = {};
  EXPECT_EQ(SSL_read(client_, reply, sizeof reply), 19);
  EXPECT_STREQ(reply, "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(TransportTest, APlainRequestEndsTheHandshakeWithoutAByteSent) {
  Transport server(serverSocket_);
  ASSERT_TRUE(server.BeginTls(endpoint_, 10000));
  // 18 plaintext bytes arrive where a TLS ClientHello is expected.
  ASSERT_EQ(clientSocket_.SendAll("GET / HTTP/1.1\r\n\r\n"), 18);
  EXPECT_EQ(server.ContinueHandshake(), HandshakeStep::kCleartext);
  char buffer[16];
  EXPECT_EQ(clientSocket_.ReceivePending(buffer, sizeof buffer), -1);  // no alert, nothing
}

TEST_F(TransportTest, AHandshakeOutOfTimeFails) {
  Transport server(serverSocket_);
  // A 1 ms limit. The spin then waits until at least 2 ms have passed on the same monotonic clock,
  // so the limit is surely over before the client's hello arrives.
  ASSERT_TRUE(server.BeginTls(endpoint_, 1));
  const std::int64_t start = MonotonicMs();
  while (MonotonicMs() < start + 2) std::this_thread::yield();
  SSL_do_handshake(client_);
  EXPECT_EQ(server.ContinueHandshake(), HandshakeStep::kFailed);
}

TEST_F(TransportTest, ALargeReplyWaitsForRoomAndArrivesWhole) {
  Transport server(serverSocket_);
  ASSERT_TRUE(server.BeginTls(endpoint_, 10000));
  Handshake(server);
  serverSocket_.SetSendTimeout(10000);
  std::string reply(4 * 1024 * 1024, '\0');
  // The mix of i * 7 with i / 4096 changes the pattern from block to block, so a reordered,
  // repeated or lost chunk makes the comparison fail.
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 7 + i / 4096);
  // The sender fills the socket and must wait until the client reads.
  std::thread sender([&] { EXPECT_EQ(server.SendAll(reply.data(), reply.size()), static_cast<long>(reply.size())); });
  std::string got;
  char buffer[16384];
  while (got.size() < reply.size()) {
    const int count = SSL_read(client_, buffer, sizeof buffer);
    if (count > 0) {
      got.append(buffer, static_cast<std::size_t>(count));
    } else if (SSL_get_error(client_, count) == SSL_ERROR_WANT_READ) {
      clientSocket_.WaitReadable(10000);
    } else {
      break;
    }
  }
  sender.join();
  EXPECT_TRUE(got == reply);
}

TEST_F(TransportTest, AHandshakeWithNoRoomToSendWaitsForRoomWithoutAWorker) {
  Connection connection;
  connection.socket = std::move(serverSocket_);
  // The client reads nothing: the socket toward it is full.
  const std::string block(64 * 1024, 'x');
  // SendSome is called until it accepts nothing, so the server's handshake reply cannot be sent.
  while (connection.socket.SendSome(block.data(), block.size()) > 0) {
  }
  ASSERT_TRUE(connection.transport.BeginTls(endpoint_, 10000));
  SSL_do_handshake(client_);  // its hello; the answer cannot go out
  const std::int64_t start = MonotonicMs();
  // The step must return 0 with waitFor set to writable within a second. That shows it gave the
  // wait back to the caller instead of blocking.
  EXPECT_EQ(RunHandshakeStep(connection, true), 0);
  EXPECT_EQ(connection.waitFor, IoWait::kWritable);
  EXPECT_LT(MonotonicMs() - start, 1000);
}

TEST_F(TransportTest, AResponseTheClientTakesLateWaitsInTheOutboxAndArrivesWholeInOrder) {
  Connection connection;
  connection.socket = std::move(serverSocket_);
  connection.outbox.enabled = true;
  ASSERT_TRUE(connection.transport.BeginTls(endpoint_, 10000));
  Handshake(connection.transport);
  auto pattern = [](std::size_t size, int seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * seed + i / 4093);
    return text;
  };
  // Bytes, more bytes behind them (the outbox's buffer moves while the
  // session may hold a record of it), then a range of a file: far more than
  // the socket holds, none of it read yet.
  const std::string head = pattern(300 * 1000, 7), more = pattern(70 * 1000, 11), body = pattern(3 << 20, 13);
  File file;
  ASSERT_EQ(file.OpenTemporary(), 0);
  ASSERT_EQ(file.Write(body.data(), body.size()), static_cast<long>(body.size()));
  constexpr std::uint64_t kFrom = 1234;
  // The full count is returned even though the socket cannot take it all; the rest is kept in the
  // outbox, which HasUnsent confirms.
  ASSERT_EQ(SendResponseBytes(connection, head.data(), head.size()), static_cast<long>(head.size()));
  ASSERT_TRUE(HasUnsent(connection));
  ASSERT_EQ(SendResponseBytes(connection, more.data(), more.size()), static_cast<long>(more.size()));
  ASSERT_EQ(SendResponseFile(connection, file, kFrom, body.size() - kFrom), static_cast<long long>(body.size() - kFrom));
  file.Close();  // the outbox holds the file itself
  EXPECT_EQ(connection.waitFor, IoWait::kWritable);

  std::string got;
  char buffer[16384];
  int result = kSendWait;
  // Each turn first drains whatever the client can read, making room on the socket, then lets the
  // connection send more. kSendWait and kSendMore keep the loop going, 1 means everything was
  // sent, and 10000 turns bound a stall.
  for (int turns = 0; (result == kSendWait || result == kSendMore) && turns < 10000; ++turns) {
    int count;
    while ((count = SSL_read(client_, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(count));
    result = ContinueSending(connection, MonotonicMs());
  }
  ASSERT_EQ(result, 1);
  // Bytes already sent may still be in transit or inside records, so the client keeps reading
  // until the expected total arrives or 10 s pass with nothing readable.
  for (int count; got.size() < head.size() + more.size() + body.size() - kFrom;) {
    if ((count = SSL_read(client_, buffer, sizeof buffer)) <= 0) {
      if (!clientSocket_.WaitReadable(10000)) break;
      continue;
    }
    got.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_TRUE(got == head + more + body.substr(kFrom)) << got.size();
  // Once out, the connection waits for its next request and keeps no staging.
  EXPECT_EQ(connection.waitFor, IoWait::kReadable);
  // After the reply is out, the staging buffer has been given back down to at most 4096 bytes.
  EXPECT_LE(connection.outbox.bytes.capacity(), 4096u);
}

TEST_F(TransportTest, ReadingTheFilesAgainReplacesTheContextsUnlessThePairFails) {
  ServerBlock& block = config_.serverBlocks.front();
  const std::string keyPath = certificate_.dir() + "/site.key";
  // The original key is saved so it can be restored after the broken one has been tried.
  const std::string key = [&] {
    FILE* in = std::fopen(keyPath.c_str(), "r");
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), in));
    std::fclose(in);
    return text;
  }();
  FILE* out = std::fopen(keyPath.c_str(), "w");
  std::fputs("not a key\n", out);
  std::fclose(out);
  // A positive result signals that loading failed. The earlier endpoint stays in place for the
  // block.
  EXPECT_GT(LoadTlsContexts(config_), 0);
  EXPECT_EQ(AcquireTlsEndpoint(block), endpoint_);  // kept: the block goes on serving

  out = std::fopen(keyPath.c_str(), "w");
  std::fputs(key.c_str(), out);
  std::fclose(out);
  EXPECT_EQ(LoadTlsContexts(config_), 0);
  const auto reloaded = AcquireTlsEndpoint(block);
  EXPECT_NE(reloaded, nullptr);
  // endpoint_ still holds the old endpoint, so a new one cannot share its address. A different
  // pointer therefore shows the contexts were replaced.
  EXPECT_NE(reloaded, endpoint_);
}

}  // namespace
}  // namespace halbek
