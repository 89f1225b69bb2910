-- SPDX-License-Identifier: Apache-2.0
-- The ResourceManager's state store as the end-to-end tests recreate it: one row per
-- application, one per application attempt, each holding the serialized state record.
-- The application id column is indexed in both tables because every cleanup DELETE
-- selects by it. It is wide enough for the tests' long ids (sent as long data); the binary
-- collation makes the comparison byte for byte, as an id is an opaque value.

CREATE DATABASE IF NOT EXISTS mirn CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
USE mirn;

CREATE TABLE yarn_applicationstate (
  applicationid VARCHAR(700) NOT NULL,
  appstate MEDIUMBLOB NOT NULL,
  submittime BIGINT NOT NULL,
  updated TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (applicationid)
) ENGINE = InnoDB;

CREATE TABLE yarn_applicationattemptstate (
  applicationattemptid VARCHAR(720) NOT NULL,
  applicationid VARCHAR(700) NOT NULL,
  attemptstate MEDIUMBLOB NOT NULL,
  updated TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (applicationattemptid),
  KEY idx_attempt_applicationid (applicationid)
) ENGINE = InnoDB;
