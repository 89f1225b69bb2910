// SPDX-License-Identifier: Apache-2.0
#include "secret/secret.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

Result<Secret> Secret::reserve(size_t capacity) {
  if (sodium_init() < 0) return fail("cannot initialise libsodium for the secret's memory");
  Secret secret;
  if (capacity == 0) return secret;
  void* data = sodium_malloc(capacity);
  if (data == nullptr) {
    return fail(Error("cannot reserve memory for a secret", ErrorKind::kSystem).withErrno(ENOMEM));
  }
  secret.data_ = static_cast<unsigned char*>(data);
  secret.capacity_ = capacity;
  // sodium_malloc has tried to lock the pages but does not say whether it could; asking again
  // for the same pages costs nothing and tells.
  secret.locked_ = sodium_mlock(data, capacity) == 0;
  // sodium_malloc fills fresh memory with a marker byte; start from zeros.
  sodium_memzero(data, capacity);
  return secret;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

Secret::~Secret() { release(); }

void Secret::release() {
  if (data_ == nullptr) return;
  // sodium_free wipes too, but only after the unlock; zero the bytes while they are still ours.
  wipe();
  sodium_free(data_);
  data_ = nullptr;
  capacity_ = 0;
  locked_ = false;
}

bool Secret::push(char c) {
  if (size_ == capacity_) return false;
  data_[size_++] = static_cast<unsigned char>(c);
  return true;
}

bool Secret::append(std::string_view text) {
  if (text.size() > capacity_ - size_) return false;
  std::copy(text.begin(), text.end(), data_ + size_);
  size_ += text.size();
  return true;
}

void Secret::popBack() {
  if (size_ == 0) return;
  data_[--size_] = 0;
}

void Secret::wipe() {
  if (data_ != nullptr) sodium_memzero(data_, capacity_);
  size_ = 0;
}

void wipeBytes(void* data, size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

Status keepOutOfCoreDumps() {
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return fail(Error::fromErrno(errno));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(Error::fromErrno(errno));
  return {};
}
