// The provider transport against sockets this test opens on 127.0.0.1: a
// server that never answers, and one that answers with too large a body.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "inference/post_json.h"

namespace velmor::inference {
namespace {

// A listening socket on 127.0.0.1 that accepts nothing by itself: a
// connection made to it waits in its backlog.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }
  // Whether a client connected: a connect returns only once its handshake
  // is done, and then the connection waits here until accepted.
  bool connection_pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

 protected:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts one connection, reads the request, then sends `reply` (if any) and
// holds the connection open until the test ends.
class LoopbackServer : public Listener {
 public:
  explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buf[4096];
      (void)::recv(client, buf, sizeof buf, 0);
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(client);
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PostJson, ASilentServerIsATimeout) {
  LoopbackServer server("");
  const HttpHeader headers[] = {{"Authorization", "Bearer k"}};
  auto r = post_json({"OpenAI", server.url(), headers, "{}", std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().provider_kind(), ProviderErrorKind::Timeout);
  EXPECT_EQ(r.error().code(), "inference.provider_timeout");
  EXPECT_TRUE(r.error().raw_message().starts_with("OpenAI: ")) << r.error().raw_message();
}

TEST(PostJson, ABodyOverTenMebibytesCannotBeRead) {
  const std::size_t size = kMaxResponseBytes + 1;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  reply.append(size, 'a');
  LoopbackServer server(reply);
  auto r = post_json({"Google", server.url(), {}, "{}", std::chrono::milliseconds(20000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), InferenceErrorVariant::Provider);
  EXPECT_TRUE(r.error().raw_message().starts_with("Google: failed to read response: ")) << r.error().raw_message();
}

TEST(PostJson, ALineBreakInAHeaderValueSendsNothing) {
  Listener server;
  const HttpHeader headers[] = {{"x-api-key", "sk-secret\n"}};
  auto r = post_json({"Anthropic", server.url(), headers, "{}", std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().provider_kind(), ProviderErrorKind::Unavailable);
  EXPECT_EQ(r.error().raw_message().find("secret"), std::string::npos);
  EXPECT_FALSE(server.connection_pending()) << "the refused request still connected";
  // The same request with a clean header does connect (and goes unanswered):
  // the check above sees a connection when there is one.
  const HttpHeader clean[] = {{"x-api-key", "sk-secret"}};
  EXPECT_FALSE(post_json({"Anthropic", server.url(), clean, "{}", std::chrono::milliseconds(300)}));
  EXPECT_TRUE(server.connection_pending());
}

TEST(PostJson, NoServerIsUnavailable) {
  std::string url;
  {
    LoopbackServer closed("");
    url = closed.url();
  }
  auto r = post_json({"OpenAI", url, {}, "{}", std::chrono::milliseconds(2000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().provider_kind(), ProviderErrorKind::Unavailable);
}

TEST(PostJson, TheRequestTimeoutSettingTakesWholeSecondsAboveZero) {
  using std::chrono::seconds;
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"1", seconds(1)},   {"+5", seconds(5)}, {"86400", seconds(86400)}, {"0", std::nullopt},
      {"86401", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},   {" 5", std::nullopt},
      {"1.5", std::nullopt},   {"-1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_provider_timeout(c.text), c.want) << c.text;

  ::setenv("VELMOR_PROVIDER_TIMEOUT_SECONDS", "7", 1);
  EXPECT_EQ(provider_request_timeout(), seconds(7));
  EXPECT_EQ(batch_embed_timeout(), seconds(14));
  ::setenv("VELMOR_PROVIDER_TIMEOUT_SECONDS", "soon", 1);
  EXPECT_EQ(provider_request_timeout(), kRequestTimeout);
  ::unsetenv("VELMOR_PROVIDER_TIMEOUT_SECONDS");
  EXPECT_EQ(provider_request_timeout(), seconds(30));
  EXPECT_EQ(batch_embed_timeout(), seconds(60));
}

}  // namespace
}  // namespace velmor::inference
