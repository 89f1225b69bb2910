// SPDX-License-Identifier: Apache-2.0
// The state store: the connection pool to the ResourceManager's state database and the removal
// of one application's rows from its two tables.
#pragma once

#include <memory>
#include <string_view>

#include "context/context.h"
#include "error/error.h"
#include "mysql/pool.h"

inline constexpr std::string_view kDeleteAppQuery =
    "DELETE FROM yarn_applicationstate WHERE applicationid = ?";
inline constexpr std::string_view kDeleteAppAttemptQuery =
    "DELETE FROM yarn_applicationattemptstate WHERE applicationid = ?";

// The pool settings for the run-wide user name, password and socket path.
mysql::Config storeConfig();

// Opens the pool and proves it alive with one ping that no deadline cuts short.
Result<std::unique_ptr<mysql::Pool>> db();

// Deletes the application's rows, its own first and its attempts' second. Nothing wraps the two
// in a transaction: when the second fails, the first stays done.
Status dbDelete(const Context& ctx, mysql::Stmt& deleteAppState, mysql::Stmt& deleteAppAttemptState,
                std::string_view appId);
