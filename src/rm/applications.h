// SPDX-License-Identifier: Apache-2.0
// The ResourceManager client: asks the cluster's ResourceManager REST service for the
// applications that ended (FINISHED, KILLED, FAILED) up to a cut-off, at most one batch of them.
#pragma once

#include <cstdint>
#include <string>

#include "context/context.h"
#include "error/error.h"
#include "rm/application.h"

// The listing endpoint, fixed when the tool is built (RM_HOST).
extern const char kListingEndpoint[];

// What library-level tests change; the tool itself always uses the defaults.
struct ListingClientOptions {
  std::string endpoint = kListingEndpoint;
  std::string caFile;  // empty: the system's trusted roots
};

// `until` is in seconds since the epoch; `batch` goes to the ResourceManager as given. Every
// network step is bounded by `ctx`. The listing comes back whole, in the ResourceManager's order.
Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch);
Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch,
                                     const ListingClientOptions& options);
