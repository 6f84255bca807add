// Secrets (API keys, key material) are zeroed over their whole buffer, capacity included, before the
// memory goes back to the allocator.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::util {

// Overwrites the current bytes, empties the text, then zeroes the whole capacity of its buffer.
void wipe_secret(std::string& text) noexcept;
void wipe_bytes(std::vector<unsigned char>& bytes) noexcept;
void secure_zero(void* data, std::size_t size) noexcept;

// `text` with every occurrence of `secret` replaced by "***" (unchanged for an empty secret): for
// texts from outside, such as a service's error reply, that may quote a key we sent. Characters of
// an occurrence may be written as JSON string escapes (a reply may quote the key inside a JSON
// string with any of its characters escaped).
std::string scrub_secret(std::string text, std::string_view secret);

// A text that wipes itself when it is released or replaced.
class SecretString {
 public:
  SecretString() = default;
  // A short text lives inside the string object itself, so moving it copies the bytes: wipe the
  // source.
  explicit SecretString(std::string value) : value_(std::move(value)) { wipe_secret(value); }
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
    wipe_secret(other.value_);
  }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe_secret(value_);
      value_ = other.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_secret(value_);
      value_.swap(other.value_);
      wipe_secret(other.value_);
    }
    return *this;
  }
  ~SecretString() { wipe_secret(value_); }

  const std::string& str() const noexcept { return value_; }
  std::string_view view() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }
  void clear() noexcept { wipe_secret(value_); }
  bool operator==(const SecretString& other) const { return value_ == other.value_; }

 private:
  std::string value_;
};

}  // namespace kelo::util
