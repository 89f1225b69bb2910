# SPDX-License-Identifier: Apache-2.0
"""The stand-in's set-up, checked with a second client (the curl tool): the bind-mounted
certificate directory and hosts file make the trusted certificate verify, and the others fail
before a request is sent. When these fail, the tool's own ResourceManager tests cannot tell
anything."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from rmstub import LISTING_PATH, curl_check, listing_body


@pytest.mark.parametrize("kind,curl_status", [("trusted", 0), ("other-host", 60),
                                              ("unknown-ca", 60), ("expired", 60)])
def test_stand_in_is_trusted_only_with_its_own_certificate(rm_server, rm_trust, kind,
                                                           curl_status):
    stub = rm_server(kind)
    stub.serve_listing(["application_1_0001"])
    fetched = curl_check(rm_trust)
    assert fetched.returncode == curl_status, fetched.stderr
    if curl_status == 0:
        assert fetched.stdout == listing_body(["application_1_0001"])
        assert [r.target for r in stub.requests] == [LISTING_PATH]
    else:
        assert stub.requests == []
