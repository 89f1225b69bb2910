// SPDX-License-Identifier: Apache-2.0
#include "rm/failover.h"

bool isUnreachable(const Error& e) { return e.is(ErrorKind::kBadConnection); }

Result<ChosenAnswer> firstReachable(const std::vector<std::string>& hosts,
                                    const std::function<Result<ResponseHead>(std::size_t)>& ask) {
  std::string reasons;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto head = ask(i);
    if (head) return ChosenAnswer{i, std::move(*head)};
    if (hosts.size() == 1 || !isUnreachable(head.error())) return fail(std::move(head.error()));
    // The exchange names the URL; what differs from one host to the next is the reason beneath.
    const Error* reason = head.error().cause() != nullptr ? head.error().cause() : &head.error();
    if (!reasons.empty()) reasons += "; ";
    reasons += hosts[i] + ": " + reason->message();
  }
  return fail("no ResourceManager could be reached: " + reasons, ErrorKind::kBadConnection);
}
