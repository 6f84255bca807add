// The overlay message of a failed cloud call, from the error text each real client writes: a
// loopback stub answers 401 and 403 for every provider, and a custom server whose port holds the
// digits of a status refuses the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engines/cloud/cloud_models.h"
#include "engines/cloud/cloud_test_support.h"
#include "engines/error_classification.h"

using namespace kelo::testing;
using kelo::settings::ApiProvider;
namespace engines = kelo::engines;

namespace {

constexpr const char* kInvalidKey = "Invalid API key in settings";
constexpr const char* kForbidden =
    "Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or "
    "switch server";

// A loopback port that is bound but not listening: every connection to it is refused, and no
// other process can take it while the socket is open.
class RefusingPort {
 public:
  // The first of `candidates` that can be bound.
  explicit RefusingPort(std::initializer_list<std::uint16_t> candidates) {
    for (const std::uint16_t candidate : candidates) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(candidate);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        port_ = candidate;
        return;
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(ErrorClassification, RealRejectionsOfEachCloudClient) {
  const std::string gemini_first =
      "/v1beta/models/" + std::string(engines::kGeminiModels[0]) + ":generateContent";
  struct Case {
    ApiProvider provider;
    std::string path;
  } providers[] = {
      {ApiProvider::OpenAi, "/v1/audio/transcriptions"},
      {ApiProvider::Groq, "/openai/v1/audio/transcriptions"},
      {ApiProvider::Custom, "/v1/openai/audio/transcriptions"},
      {ApiProvider::HuggingFace,
       "/hf-inference/models/" + std::string(engines::kHuggingFaceTranscriptionModel)},
      {ApiProvider::Gemini, gemini_first},
  };
  for (const auto& c : providers) {
    for (const int status : {401, 403}) {
      CloudCallFixture f("k-0123");
      // Bodies that name no key: the status alone tells the cause.
      f.service.script(c.path, {json(R"({"error":"no"})", status)});
      auto text = f.run(f.request(c.provider, false));
      ASSERT_FALSE(text) << c.path;
      EXPECT_EQ(engines::describe_transcription_error(text.error()),
                status == 401 ? kInvalidKey : kForbidden)
          << text.error();
      EXPECT_EQ(engines::is_cloud_unreachable_error(text.error()), status == 403) << text.error();
    }
  }
}

TEST(ErrorClassification, RefusedCustomServerWhosePortLooksLikeAStatus) {
  const std::initializer_list<std::uint16_t> ports[] = {
      {4010, 14010, 24010, 34010},  // "401" inside the address
      {8401, 18401, 28401, 38401},
      {8403, 18403, 28403, 38403},
      {40103, 40135, 40150, 40199},  // where the local Parakeet server's ports lie
  };
  for (const auto& candidates : ports) {
    RefusingPort refusing(candidates);
    if (refusing.port() == 0) continue;  // all taken here: nothing to learn from this row
    CloudCallFixture f("k-0123");
    auto r = f.request(ApiProvider::Custom, false);
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1";
    r.custom_api_url = url;
    auto text = f.run(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(engines::describe_transcription_error(text.error()), "Server refused the connection")
        << text.error();
    EXPECT_TRUE(engines::is_cloud_unreachable_error(text.error())) << text.error();
  }
}
