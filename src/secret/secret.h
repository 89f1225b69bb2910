// SPDX-License-Identifier: Apache-2.0
// Holding a secret (a password) in memory with as few traces as possible: one buffer reserved
// once, locked against swapping and excluded from core dumps, and wiped when it is no longer
// needed; a wipe for the transient buffers that held a copy or a derived form; and a switch
// that keeps the whole process out of core dumps. Knows nothing of the tool that uses it.
#pragma once

#include <cstddef>
#include <string_view>

#include "error/error.h"

// A byte buffer of fixed capacity for one secret. The memory comes from libsodium's guarded
// allocation: guard pages on both sides (a write past the end faults instead of spilling), the
// pages locked in RAM when the memory-lock limit allows, and left out of core dumps. It never
// grows, so no reallocation leaves a copy behind; it is wiped by wipe(), by being moved from
// and when destroyed. Hand out views, never copies.
class Secret {
 public:
  Secret() = default;  // holds no buffer: capacity 0, always empty
  // Fails only when the memory cannot be had at all. Not being able to lock it (a low
  // RLIMIT_MEMLOCK) is no failure: see locked().
  static Result<Secret> reserve(size_t capacity);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // Appends one byte; false, and nothing changed, when the buffer is full.
  bool push(char c);
  // Appends `text` whole; false, and nothing changed, when it does not fit.
  bool append(std::string_view text);
  void popBack();  // removes the last byte, if any
  // Zeroes every byte of the buffer and empties it; the buffer stays reserved.
  void wipe();

  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Whether the pages are locked in RAM, so that the secret cannot reach swap.
  bool locked() const { return locked_; }

 private:
  void release();

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool locked_ = false;
};

// Zeroes `size` bytes at `data` in a way the compiler may not leave out as a dead store.
void wipeBytes(void* data, size_t size);

// Wipes a buffer (anything with data() and size(): a std::string, a std::array) when the scope
// ends, whichever way it is left. The buffer must not reallocate while guarded.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipeBytes(buffer_.data(), buffer_.size() * sizeof(*buffer_.data())); }

 private:
  Buffer& buffer_;
};

// Keeps the process's memory out of core dumps for the rest of its life: the core size limit
// goes to 0 and the process becomes non-dumpable, which also keeps other processes of the same
// user out of its memory (/proc/PID/mem, ptrace attach). Call before a secret is read.
Status keepOutOfCoreDumps();
