// SPDX-License-Identifier: Apache-2.0
// Which ResourceManager of a cluster that has several takes the listing: the first one, in the
// build's order, that a connection can be made to. Only a connection that cannot be made (a name
// that does not resolve, a refusal, an unreachable address, the connect limit) passes the
// request on to the next one; any answer, and any failure after a connection was made, a TLS or
// certificate failure among them, is final. With one ResourceManager the exchange's result comes
// back unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "error/error.h"
#include "rm/response_head.h"

// True when `e` says that no connection to the server could be made, so that nothing of the
// request reached it.
bool isUnreachable(const Error& e);

struct ChosenAnswer {
  std::size_t index;  // into the hosts given
  ResponseHead head;
};

// Asks `ask(i)` for each of `hosts` in turn until one does not fail as unreachable. When none
// can be reached, fails with every host's reason, in order, in one line.
Result<ChosenAnswer> firstReachable(const std::vector<std::string>& hosts,
                                    const std::function<Result<ResponseHead>(std::size_t)>& ask);
