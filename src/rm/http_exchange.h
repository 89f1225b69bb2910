// SPDX-License-Identifier: Apache-2.0
// One listing call's HTTPS client: a libcurl transfer of its own, set up for HTTP/1.1 over
// verified TLS with no proxy, no ALPN and no bound but the run deadline, driven step by step so
// that the caller can read the answer's header first and then pull its body as it arrives.
// Nothing is shared with any other call; the destructor closes whatever is still open.
//
// A request goes out without credentials unless the caller asks for Negotiate: then libcurl's
// GSS-API makes a token from the Kerberos ticket for HTTP/<host of the URL>, found where the
// Kerberos library looks (the credential cache, or the client keytab), and sends it with the
// request; nothing is delegated. The caller decides when, so that no ticket goes anywhere it was
// not asked for.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "context/context.h"
#include "error/error.h"
#include "rm/chunk_source.h"
#include "rm/response_head.h"

enum class HttpAuth { kNone, kNegotiate };

// Whether a libcurl whose curl_version_info() says `features` can send Negotiate with a Kerberos
// ticket (GSS-API and SPNEGO); fails with the reason when it cannot.
Status negotiateSupport(int features, const char* version);

class HttpExchange : public ChunkSource {
 public:
  // `caFile` empty: the system's trusted roots.
  HttpExchange(const Context& ctx, std::string caFile);
  ~HttpExchange() override;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends a GET of `url` (with a "Referer" unless `referer` is empty, with a Negotiate token
  // when `auth` says so) and waits for the answer's header. An earlier answer still open is
  // abandoned unread. With `connectLimit`, a connection (TLS handshake included) that is not
  // made within it fails the request; without, only the context bounds it. A failure before the
  // connection was made and anything of the request sent (name lookup, refusal, unreachable,
  // that limit) is of the kind kBadConnection, with the bare reason as its cause; a TLS failure
  // is not.
  Result<ResponseHead> get(const std::string& url, const std::string& referer,
                           HttpAuth auth = HttpAuth::kNone,
                           std::optional<std::chrono::milliseconds> connectLimit = std::nullopt);

  // The body of the last answer, which must have status 200; bodies of other answers are
  // dropped unread.
  Result<std::string_view> next() override;

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  Status prepare(const std::string& url, const std::string& referer, HttpAuth auth,
                 std::optional<std::chrono::milliseconds> connectLimit);
  template <class Ready>
  Status pump(Ready ready);
  void collectFinished();
  Error transferError() const;
  bool handshakeDone() const;
  void detach();

  Context ctx_;
  std::string caFile_;
  std::string url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  char errorText_[CURL_ERROR_SIZE] = {};

  HeadReader head_;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string body_;  // arrived, not yet handed on
  bool bodyHandedOut_ = false;
};
