# SPDX-License-Identifier: Apache-2.0
"""The script an operator would write instead of the tool, as the deletion benchmark's
alternative contender (bench/run-delete-bench): PyMySQL with autocommit, and per application
the two DELETEs with the id passed as a parameter.

Usage: /usr/bin/python3 delete_script.py SOCKET USER IDS_FILE, with the password in
YSC_BENCH_PASSWORD. Prints "loop_ns <nanoseconds>" for the loop over the ids.
"""

import os
import sys
import time

import pymysql


def main():
    socket_path, user, ids_file = sys.argv[1:4]
    with open(ids_file) as f:
        ids = [line.strip() for line in f if line.strip()]
    conn = pymysql.connect(unix_socket=socket_path, user=user,
                           password=os.environ.get("YSC_BENCH_PASSWORD", ""),
                           database="mirn", autocommit=True)
    with conn.cursor() as cur:
        start = time.perf_counter_ns()
        for app_id in ids:
            cur.execute("DELETE FROM yarn_applicationstate WHERE applicationid = %s", (app_id,))
            cur.execute("DELETE FROM yarn_applicationattemptstate WHERE applicationid = %s",
                        (app_id,))
        end = time.perf_counter_ns()
    conn.close()
    print(f"loop_ns {end - start}")


if __name__ == "__main__":
    main()
