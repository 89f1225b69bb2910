// SPDX-License-Identifier: Apache-2.0
#include "rm/http_exchange.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>

#include "rm/trust.h"

namespace {

constexpr const char* kUserAgent = "yarn-state-cleanup";
// How long one wait may last when the context has no deadline (tests only): the wait is repeated.
constexpr int kIdleWaitMs = 1000;

// A curl time limit that is never shorter than the context's, so that the context, not curl,
// ends a call at its deadline. 0 would mean curl's built-in connect limit, never "none".
long curlLimitMs(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return INT_MAX;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count() + 1;
  return static_cast<long>(std::clamp<long long>(ms, 1, INT_MAX));
}

}  // namespace

Status negotiateSupport(int features, const char* version) {
  const int needed = CURL_VERSION_GSSAPI | CURL_VERSION_SPNEGO;
  if ((features & needed) == needed) return {};
  return fail(std::string("the ResourceManager asks for Kerberos (Negotiate), but libcurl ") +
              version + " was built without " +
              ((features & CURL_VERSION_GSSAPI) ? "SPNEGO" : "GSS-API") +
              ": install one built with both, as Debian's libcurl4 is");
}

HttpExchange::HttpExchange(const Context& ctx, std::string caFile)
    : ctx_(ctx), caFile_(std::move(caFile)) {}

HttpExchange::~HttpExchange() {
  detach();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

void HttpExchange::detach() {
  if (attached_) curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

Status HttpExchange::prepare(const std::string& url, const std::string& referer, HttpAuth auth,
                             std::optional<std::chrono::milliseconds> connectLimit) {
  if (multi_ == nullptr) multi_ = curl_multi_init();
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return fail("curl: cannot create a transfer");

  // curl adds "Accept: */*" unless it is removed; the others come after its own Host and
  // User-Agent, in the order listed.
  curl_slist_free_all(headers_);
  headers_ = curl_slist_append(nullptr, "Accept:");
  if (!referer.empty()) headers_ = curl_slist_append(headers_, ("Referer: " + referer).c_str());
  headers_ = curl_slist_append(headers_, "Accept-Encoding: gzip");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  errorText_[0] = '\0';
  set(CURLOPT_ERRORBUFFER, errorText_);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  // An empty proxy turns proxies off whatever the environment says.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = setTrust(easy_, caFile_);
  // Redirects and gzip are handled here, not by curl.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_NOSIGNAL, 1L);
  long connectMs = curlLimitMs(ctx_);
  if (connectLimit) {
    connectMs =
        std::min<long long>(connectMs, std::clamp<long long>(connectLimit->count(), 1, INT_MAX));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  set(CURLOPT_TIMEOUT_MS, curlLimitMs(ctx_));
  set(CURLOPT_HEADERFUNCTION, &HttpExchange::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &HttpExchange::onBody);
  set(CURLOPT_WRITEDATA, this);
  if (auth == HttpAuth::kNegotiate) {
    // Negotiate alone, so that the token goes with this request rather than after a 401 of
    // libcurl's own; the empty user stands for "the ticket", as `curl --negotiate -u :` says.
    // Kerberos takes one round: the server answers the token with the listing or a final 401.
    set(CURLOPT_HTTPAUTH, CURLAUTH_NEGOTIATE);
    set(CURLOPT_USERNAME, "");
    set(CURLOPT_PASSWORD, "");
    set(CURLOPT_GSSAPI_DELEGATION, CURLGSSAPI_DELEGATION_NONE);
  } else {
    // No user, no authentication: libcurl neither sends nor answers a challenge, and forgets a
    // scheme that an earlier request of this transfer picked.
    set(CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    set(CURLOPT_USERNAME, static_cast<const char*>(nullptr));
    set(CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
  }
  if (rc != CURLE_OK) return fail(std::string("curl: ") + curl_easy_strerror(rc));
  return {};
}

Result<ResponseHead> HttpExchange::get(const std::string& url, const std::string& referer,
                                       HttpAuth auth,
                                       std::optional<std::chrono::milliseconds> connectLimit) {
  detach();
  url_ = url;
  head_ = {};
  finished_ = false;
  result_ = CURLE_OK;
  body_.clear();
  bodyHandedOut_ = false;
  if (auth == HttpAuth::kNegotiate) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (auto st = negotiateSupport(info->features, info->version); !st) {
      return fail(Error::wrap("GET \"" + url_ + "\": ", std::move(st.error())));
    }
  }
  if (auto st = prepare(url, referer, auth, connectLimit); !st) {
    return fail(std::move(st.error()));
  }
  if (ctx_.done()) return fail(Error::wrap("GET \"" + url_ + "\": ", ctx_.err()));
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return fail(std::string("curl: ") + curl_multi_strerror(mc));
  }
  attached_ = true;
  if (auto st = pump([this] { return head_.complete(); }); !st) return fail(std::move(st.error()));
  if (!head_.complete()) return fail(transferError());
  return head_.head();
}

Result<std::string_view> HttpExchange::next() {
  if (bodyHandedOut_) body_.clear();
  bodyHandedOut_ = false;
  if (auto st = pump([this] { return !body_.empty(); }); !st) return fail(std::move(st.error()));
  if (body_.empty() && result_ != CURLE_OK) return fail(transferError());
  bodyHandedOut_ = true;
  return std::string_view(body_);
}

template <class Ready>
Status HttpExchange::pump(Ready ready) {
  for (;;) {
    if (ready() || finished_) return {};
    if (ctx_.done()) return fail(Error::wrap("GET \"" + url_ + "\": ", ctx_.err()));
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return fail(std::string("curl: ") + curl_multi_strerror(mc));
    }
    collectFinished();
    if (ready() || finished_) return {};
    int waitMs = ctx_.pollTimeoutMs();
    if (waitMs < 0 || waitMs > kIdleWaitMs) waitMs = kIdleWaitMs;
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr); mc != CURLM_OK) {
      return fail(std::string("curl: ") + curl_multi_strerror(mc));
    }
  }
}

void HttpExchange::collectFinished() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
}

Error HttpExchange::transferError() const {
  std::string prefix = "GET \"" + url_ + "\": ";
  // curl's own limits sit just beyond the deadline; whichever fires, the deadline is the cause.
  if (ctx_.done()) return Error::wrap(prefix, ctx_.err());
  std::string reason = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(result_);
  // curl's connect phase, which its connect limit bounds, ends with the TLS handshake: a timeout
  // before that is the limit, and nothing of the request has been sent. Past the handshake, or
  // once TLS has failed in any other way, the server has been reached.
  bool unreachable = result_ == CURLE_COULDNT_RESOLVE_HOST || result_ == CURLE_COULDNT_CONNECT ||
                     (result_ == CURLE_OPERATION_TIMEDOUT && !handshakeDone());
  if (unreachable) return Error::wrap(prefix, Error(reason, ErrorKind::kBadConnection));
  return Error(prefix + reason);
}

bool HttpExchange::handshakeDone() const {
  curl_off_t doneUs = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &doneUs) != CURLE_OK) return true;
  return doneUs > 0;
}

size_t HttpExchange::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<HttpExchange*>(self);
  std::string_view line(data, size * count);
  if (ex->head_.addLine(line)) {
    long code = 0;
    curl_easy_getinfo(ex->easy_, CURLINFO_RESPONSE_CODE, &code);
    ex->head_.endHead(code);
  }
  return line.size();
}

size_t HttpExchange::onBody(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<HttpExchange*>(self);
  // Only a 200 answer's body is read; returning short ends the transfer and closes it unread.
  if (ex->head_.head().code != 200) return 0;
  ex->body_.append(data, size * count);
  return size * count;
}
