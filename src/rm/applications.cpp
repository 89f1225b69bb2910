// SPDX-License-Identifier: Apache-2.0
// The call's steps: build the URL, send it through a transfer of the call's own (to the first
// ResourceManager that can be reached, where the build names several), follow redirects by hand
// (so that each hop can be checked before anything is sent), answer a Kerberos challenge where
// the build allows it, judge the status and decode the body as it arrives. The transfer, and
// with it the body, is closed on every path when the call returns.
#include "rm/applications.h"

#include <cstdio>
#include <string_view>

#include "rm/curl_url.h"
#include "rm/failover.h"
#include "rm/gzip_source.h"
#include "rm/http_exchange.h"
#include "rm/listing_decoder.h"
#include "rm/listing_query.h"
#include "rm/redirect.h"

std::vector<std::string> listingEndpoints() {
  // Configuring has checked each name, and none holds a comma.
  std::vector<std::string> endpoints;
  std::string_view hosts = YSC_RM_HOST;
  for (;;) {
    auto comma = hosts.find(',');
    endpoints.push_back("https://" + std::string(hosts.substr(0, comma)) +
                        ":" YSC_RM_PORT "/ws/v1/cluster/apps");
    if (comma == std::string_view::npos) return endpoints;
    hosts.remove_prefix(comma + 1);
  }
}

const std::chrono::milliseconds kListingConnectLimit = std::chrono::seconds(YSC_RM_CONNECT_TIMEOUT);
const bool kListingKerberos = YSC_RM_KERBEROS;

namespace {

constexpr int kMaxRequests = 10;

// The listing URL on one endpoint: as the first request sends it, and parsed.
struct Target {
  std::string text;
  CurlUrl url;
};

// Sends the GET and follows redirects up to ten requests in all; returns the final answer's head.
// The first request goes out exactly as a target's text reads, to the first target that can be
// reached (trying the next is not another request); redirect targets as resolved and parsed.
// With `kerberos`, a URL whose answer asks for Negotiate is asked once more with a ticket for
// its own host; that repetition is not one of the ten, and a 401 to it is final. Every URL, a
// redirect's too, is asked first without credentials, as the server may not want any.
Result<ResponseHead> send(HttpExchange& exchange, std::vector<Target> targets, bool kerberos,
                          std::optional<std::chrono::milliseconds> connectLimit) {
  std::vector<std::string> hosts;
  for (const auto& target : targets) hosts.push_back(target.url.host());
  auto chosen = firstReachable(hosts, [&](std::size_t i) {
    return exchange.get(targets[i].text, "", HttpAuth::kNone, connectLimit);
  });
  if (!chosen) return fail(std::move(chosen.error()));
  std::string text = std::move(targets[chosen->index].text);
  CurlUrl url = std::move(targets[chosen->index].url);
  Result<ResponseHead> head = std::move(chosen->head);
  std::string referer;
  for (int request = 1;; ++request) {
    if (request > 1) head = exchange.get(text, referer);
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
  std::vector<Target> targets;
  for (const auto& endpoint : options.endpoints) {
    auto text = listingUrl(endpoint, until, batch);
    if (!text) return fail(std::move(text.error()));
    auto url = CurlUrl::parse(*text);
    if (!url) return fail(std::move(url.error()));
    targets.push_back({std::move(*text), std::move(*url)});
  }
  std::optional<std::chrono::milliseconds> connectLimit;
  if (targets.size() > 1) connectLimit = options.connectLimit;

  HttpExchange exchange(ctx, options.caFile);
  auto head = send(exchange, std::move(targets), options.kerberos, connectLimit);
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
