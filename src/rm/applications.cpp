// SPDX-License-Identifier: Apache-2.0
// The call's steps: build the URL, send it through a transfer of the call's own, follow
// redirects by hand (so that each hop can be checked before anything is sent), answer a
// Kerberos challenge where the build allows it, judge the status and decode the body as it
// arrives. The transfer, and with it the body, is closed on every path
// when the call returns.
#include "rm/applications.h"

#include <cstdio>

#include "rm/curl_url.h"
#include "rm/gzip_source.h"
#include "rm/http_exchange.h"
#include "rm/listing_decoder.h"
#include "rm/listing_query.h"
#include "rm/redirect.h"

const char kListingEndpoint[] = "https://" YSC_RM_HOST ":" YSC_RM_PORT "/ws/v1/cluster/apps";
const bool kListingKerberos = YSC_RM_KERBEROS;

namespace {

constexpr int kMaxRequests = 10;

// Sends the GET and follows redirects up to ten requests in all; returns the final answer's head.
// The first request goes out exactly as `text` reads; redirect targets as resolved and parsed.
// With `kerberos`, a URL whose answer asks for Negotiate is asked once more with a ticket for
// its own host; that repetition is not one of the ten, and a 401 to it is final. Every URL, a
// redirect's too, is asked first without credentials, as the server may not want any.
Result<ResponseHead> send(HttpExchange& exchange, std::string text, CurlUrl url, bool kerberos) {
  std::string referer;
  for (int request = 1;; ++request) {
    auto head = exchange.get(text, referer);
    if (head && kerberos && head->code == 401 && head->offersNegotiate) {
      head = exchange.get(text, referer, HttpAuth::kNegotiate);
    }
    if (!head) return fail(std::move(head.error()));
    if (!isRedirect(head->code) || !head->location) return head;
    if (request == kMaxRequests) {
      return fail("GET \"" + url.text() + "\": stopped after " + std::to_string(kMaxRequests) +
                  " redirects");
    }
    auto next = redirectTarget(url, *head->location);
    if (!next) return fail(std::move(next.error()));
    referer = url.refererText();
    url = std::move(*next);
    text = url.requestText();
  }
}

}  // namespace

Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch) {
  return getApplications(ctx, until, batch, ListingClientOptions{});
}

Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch,
                                     const ListingClientOptions& options) {
  auto text = listingUrl(options.endpoint, until, batch);
  if (!text) return fail(std::move(text.error()));
  auto url = CurlUrl::parse(*text);
  if (!url) return fail(std::move(url.error()));

  HttpExchange exchange(ctx, options.caFile);
  auto head = send(exchange, std::move(*text), std::move(*url), options.kerberos);
  if (!head) return fail(std::move(head.error()));
  if (head->code != 200) {
    return fail("error getting applications <" + std::to_string(head->code) +
                "> Reason: " + head->statusText());
  }
  if (head->gzipped()) {
    GzipSource body(exchange);
    return decodeApplications(body);
  }
  return decodeApplications(exchange);
}
