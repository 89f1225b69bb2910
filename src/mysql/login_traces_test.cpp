// SPDX-License-Identifier: Apache-2.0
// No trace of the password outlives a login. For every way of logging in, the login runs on a
// thread of its own whose stack is ours to read, while every heap block that the thread frees
// (through operator delete, or OpenSSL's allocator) is searched before it goes back to the
// allocator. Afterwards the whole stack is searched too. What is searched for: the password, its
// plain-text form mixed with each nonce (the RSA input), SHA-256 and SHA-512 of it, the
// client_ed25519 nonce scalar, and parsec's key seed and the SHA-512 of it (the signing scalar and
// prefix), each as any window of eight bytes. parsec's nonce scalar depends on the client's random
// scramble, so it is not known in advance.
//
// This binary replaces the global allocator, so it is built apart from the other unit tests.
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "mysql/auth.h"
#include "mysql/pool.h"
#include "mysql/test_server.h"
#include "secret/secret.h"

namespace {

// Eight bytes: long enough that no chance match turns up in a few MiB, short enough to find a
// fragment that later calls have partly overwritten.
constexpr size_t kWindow = 8;

// Every window of every secret, mapped to the length of the secret it comes from. Filled before a
// login starts and only read while it runs, so that the search itself never allocates on the
// watched thread.
std::unordered_map<uint64_t, size_t> gWindows;
// The table holds each window masked, never as it is: a lookup hashes the keys it walks past, and
// unoptimised, std::hash spills each one onto the stack of the thread that searches, which is the
// watched one, whose stack would then hold windows of secrets that the login never had.
constexpr uint64_t kKeyMask = 0x9e3779b97f4a7c15;
thread_local bool tWatching = false;
std::atomic<int> gTracesFound{0};
std::atomic<int> gBlocksSeen{0};
char gFirstTrace[128];

void setSecrets(const std::vector<std::string>& secrets) {
  gWindows.clear();
  for (const std::string& secret : secrets) {
    for (size_t off = 0; off + kWindow <= secret.size(); ++off) {
      uint64_t window;
      std::memcpy(&window, secret.data() + off, kWindow);
      gWindows.emplace(window ^ kKeyMask, secret.size());
    }
  }
}

// The length of the secret that a window of `data` comes from, or 0. Reads memory that the
// sanitizer may still count as another frame's, so it is not instrumented.
[[gnu::no_sanitize_address]] size_t traceIn(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i + kWindow <= size; ++i) {
    uint64_t window = 0;
    for (size_t k = 0; k < kWindow; ++k) window |= uint64_t{bytes[i + k]} << (8 * k);
    if (auto found = gWindows.find(window ^ kKeyMask); found != gWindows.end()) {
      return found->second;
    }
  }
  return 0;
}

void inspectFreed(void* block) {
  if (!tWatching || block == nullptr) return;
  tWatching = false;  // the search must not watch itself
  gBlocksSeen.fetch_add(1);
  size_t size = ::malloc_usable_size(block);
  if (traceIn(block, size) != 0 && gTracesFound.fetch_add(1) == 0) {
    std::snprintf(gFirstTrace, sizeof gFirstTrace, "a freed heap block of %zu bytes", size);
  }
  tWatching = true;
}

// This binary's operator new allocates with malloc (below), so free is the matching release for
// what it returns, and for OpenSSL's blocks alike. GCC 14 sees operator delete inline a free of a
// block that operator new returned and takes it for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* cryptoMalloc(size_t n, const char*, int) { return std::malloc(n); }
void* cryptoRealloc(void* p, size_t n, const char*, int) {
  // Always moves, so that the block left behind is searched like any other freed one.
  void* moved = std::malloc(n);
  if (moved == nullptr) return nullptr;
  if (p != nullptr) {
    std::memcpy(moved, p, std::min(n, ::malloc_usable_size(p)));
    inspectFreed(p);
    std::free(p);
  }
  return moved;
}
void cryptoFree(void* p, const char*, int) {
  inspectFreed(p);
  std::free(p);
}

// Before main, so that OpenSSL has allocated nothing yet.
const bool gCryptoHooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
// The non-throwing forms too (GoogleTest 1.15 allocates with them), so that no block of this
// binary comes from an allocator that the deletes below do not match.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
// Each form of delete frees by itself: one forwarding to another is flagged by GCC 12 at -O3 as
// a mismatched deallocation.
void operator delete(void* p) noexcept { cryptoFree(p, nullptr, 0); }
void operator delete[](void* p) noexcept { cryptoFree(p, nullptr, 0); }
void operator delete(void* p, size_t) noexcept { cryptoFree(p, nullptr, 0); }
void operator delete[](void* p, size_t) noexcept { cryptoFree(p, nullptr, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { cryptoFree(p, nullptr, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { cryptoFree(p, nullptr, 0); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace mysql {
namespace {

using testing::ScriptServer;
using testing::ServerConn;

constexpr std::string_view kPassword = "Tr0ub4dor&3 correct horse battery staple";
const std::string kNonce2 = "ABCDEFGHIJKLMNOPQRST";
const std::string kNonce32 = "0123456789abcdef0123456789abcdef";
const std::string kParsecSaltBytes = "parsec-salt-18byte";

std::string digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  std::string out(EVP_MD_get_size(md), '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string mixed(std::string_view nonce) {
  std::string plain(kPassword);
  plain.push_back('\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= nonce[i % nonce.size()];
  return plain;
}

// Everything a login may hold that would let a reader of the process's memory log in.
std::vector<std::string> secretsOfThePassword() {
  std::string sha512 = digest(EVP_sha512(), kPassword);
  std::string rWide = digest(EVP_sha512(), std::string_view(sha512).substr(32), kNonce32);
  std::string r(crypto_core_ed25519_SCALARBYTES, '\0');
  crypto_core_ed25519_scalar_reduce(reinterpret_cast<unsigned char*>(r.data()),
                                    reinterpret_cast<const unsigned char*>(rWide.data()));
  std::string seed(32, '\0');
  PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                    reinterpret_cast<const unsigned char*>(kParsecSaltBytes.data()),
                    static_cast<int>(kParsecSaltBytes.size()), 1024, EVP_sha512(),
                    static_cast<int>(seed.size()), reinterpret_cast<unsigned char*>(seed.data()));
  return {std::string(kPassword),
          mixed(testing::kNonce),
          mixed(kNonce2),
          digest(EVP_sha256(), kPassword),
          sha512,
          rWide,
          r,
          seed,
          digest(EVP_sha512(), seed)};
}

std::string serverPublicKey() {
  static const std::string pem = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return text;
  }();
  return pem;
}

// Runs `body` on a thread whose stack is a mapping of ours, watching the thread's frees, and
// then searches the whole stack.
class WatchedThread {
 public:
  static constexpr size_t kStackSize = size_t{4} << 20;

  WatchedThread() {
    stack_ =
        ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~WatchedThread() { ::munmap(stack_, kStackSize); }

  bool run(std::function<void()> body) {
    if (stack_ == MAP_FAILED) return false;
    body_ = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack_, kStackSize);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, &WatchedThread::start, this) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
  }

  // The length of the secret that the stack holds a trace of, or 0.
  size_t stackTrace() const { return traceIn(stack_, kStackSize); }

 private:
  static void* start(void* self) {
    auto* me = static_cast<WatchedThread*>(self);
    tWatching = true;
    me->body_();
    tWatching = false;
    return nullptr;
  }

  void* stack_ = MAP_FAILED;
  std::function<void()> body_;
};

// Runs `body` on a watched thread and checks that it left no trace behind, in freed heap blocks
// or on its stack.
void expectNoTraces(const std::function<void()>& body) {
  gTracesFound = 0;
  gBlocksSeen = 0;
  WatchedThread thread;
  ASSERT_TRUE(thread.run(body));
  EXPECT_GT(gBlocksSeen.load(), 0);  // the watch did watch
  EXPECT_EQ(gTracesFound.load(), 0) << "first: " << gFirstTrace;
  EXPECT_EQ(thread.stackTrace(), 0u) << "the stack holds a trace of a secret of this length";
}

class LoginTraces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gCryptoHooked) << "OpenSSL allocated before its allocator could be watched";
    ASSERT_GE(sodium_init(), 0);
    setSecrets(secretsOfThePassword());
    auto reserved = Secret::reserve(64);
    ASSERT_TRUE(reserved.has_value());
    password_ = std::move(*reserved);
    ASSERT_TRUE(password_.append(kPassword));
  }
  Secret password_;
};

// Each computation alone, so that no later call can overwrite what an earlier one left.
TEST_F(LoginTraces, NoPasswordComputationLeavesACopy) {
  const std::string pem = serverPublicKey();
  std::string_view pw = password_.view();
  const struct {
    const char* name;
    std::function<void()> compute;
  } cases[] = {
      {"caching_sha2 scramble", [&] { (void)scrambleCachingSha2(pw, testing::kNonce); }},
      {"RSA-encrypted password", [&] { (void)encryptPassword(pw, testing::kNonce, pem); }},
      {"client_ed25519 signature", [&] { (void)signEd25519(pw, kNonce32); }},
      {"parsec signature",
       [&] {
         (void)signParsec(pw, {1024, kParsecSaltBytes}, kNonce32, testing::kNonce + "abcdefghijkl");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectNoTraces(c.compute);
  }
}

void answerKeyRequest(ServerConn& c) {
  c.authMoreData(serverPublicKey());
  (void)c.read();
}

TEST_F(LoginTraces, NoCopyOfThePasswordOutlivesTheLogin) {
  struct Case {
    const char* name;
    bool tcp;
    const char* greetingMethod;
    std::function<void(ServerConn&)> exchange;
  };
  const Case cases[] = {
      {"caching_sha2 fast path", false, "caching_sha2_password",
       [](ServerConn& c) { c.authMoreData("\x03"); }},
      {"caching_sha2 full path over unix: the plain text", false, "caching_sha2_password",
       [](ServerConn& c) {
         c.authMoreData("\x04");
         (void)c.read();
       }},
      {"caching_sha2 full path over tcp: RSA", true, "caching_sha2_password",
       [](ServerConn& c) {
         c.authMoreData("\x04");
         (void)c.read();
         answerKeyRequest(c);
       }},
      {"sha256_password", true, "sha256_password", answerKeyRequest},
      {"switch to client_ed25519", false, "caching_sha2_password",
       [](ServerConn& c) {
         c.authSwitch("client_ed25519", kNonce32);
         (void)c.read();
       }},
      {"switch to sha256_password with a new nonce", true, "caching_sha2_password",
       [](ServerConn& c) {
         c.authSwitch("sha256_password", kNonce2 + '\0');
         (void)c.read();
         answerKeyRequest(c);
       }},
      {"switch to parsec", false, "caching_sha2_password",
       [](ServerConn& c) {
         c.authSwitch("parsec", kNonce32);
         (void)c.read();
         c.authMoreData(std::string("P\0", 2) + kParsecSaltBytes);
         (void)c.read();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server(tc.tcp);
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->greet(tc.greetingMethod);
      (void)c->read();
      tc.exchange(*c);
      c->ok();
      c->answerMaxAllowedPacket("1048576");
      (void)c->readCommand();
      c->ok();
      c->seesEndOfStream();
    });
    bool loggedIn = false;
    expectNoTraces([&] {
      Config cfg{"u", password_.view(), server.net(), server.addr(), "mirn"};
      cfg.acceptParsec = true;
      auto pool = Pool::open(std::move(cfg));
      if (!pool) return;
      loggedIn = (*pool)->ping(Context::background()).has_value();
      (void)(*pool)->close();
    });
    server.join();
    EXPECT_TRUE(loggedIn);
  }
}

}  // namespace
}  // namespace mysql
