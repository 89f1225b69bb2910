// SPDX-License-Identifier: Apache-2.0
// The ResourceManager client: asks the cluster's ResourceManager REST service for the
// applications that ended (FINISHED, KILLED, FAILED) up to a cut-off, at most one batch of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "context/context.h"
#include "error/error.h"
#include "rm/application.h"

// The listing endpoints, fixed when the tool is built: one per name of RM_HOST, in its order, on
// RM_PORT.
std::vector<std::string> listingEndpoints();
// How long a connection to one of several ResourceManagers may take before the next one is
// asked (RM_CONNECT_TIMEOUT).
extern const std::chrono::milliseconds kListingConnectLimit;
// Whether the build answers a Negotiate challenge with a Kerberos ticket (RM_KERBEROS).
extern const bool kListingKerberos;

// What library-level tests change; the tool itself always uses the defaults.
struct ListingClientOptions {
  // The first request goes to the first endpoint that a connection can be made to; from then on
  // the exchange stays there, and on wherever its redirects lead. With a single endpoint, no
  // connect limit applies: only the context bounds the connection.
  std::vector<std::string> endpoints = listingEndpoints();
  std::chrono::milliseconds connectLimit = kListingConnectLimit;
  std::string caFile;  // empty: the system's trusted roots
  // A 401 whose "WWW-Authenticate" offers Negotiate is answered by the same request once more,
  // with a token from the Kerberos ticket for HTTP/<host>; each URL gets one such repetition.
  bool kerberos = kListingKerberos;
};

// `until` is in seconds since the epoch; `batch` goes to the ResourceManager as given. Every
// network step is bounded by `ctx`. The listing comes back whole, in the ResourceManager's order.
Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch);
Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch,
                                     const ListingClientOptions& options);
