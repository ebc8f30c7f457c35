/*
 * Checks that hashAndSalt and comparePasswords agree on bcrypt hashes and refuse bad input.
 * hashAndSalt reports a refusal by an empty string; comparePasswords answers false, and mismatches
 * and unusable hashes also leave an info line in the log. Each hash carries its own salt, so a
 * password is checked by giving the stored hash to comparePasswords, not by comparing two hashes.
 */
#include "ardentis/api/password.h"

#include <gtest/gtest.h>

#include "ardentis/log/logger.h"
#include "support/log_capture.h"

namespace ardentis::api {
namespace {

TEST(PasswordTest, HashIsStandardBcryptCostFourAndVerifies) {
  Logger logger;
  testsupport::LogCapture log(logger);
  std::string h1 = hashAndSalt("s3cret!", logger);
  std::string h2 = hashAndSalt("s3cret!", logger);
  // Seven characters of version and cost, 22 of salt and 31 of hash make 60.
  ASSERT_EQ(h1.size(), 60u) << h1;
  EXPECT_EQ(h1.substr(0, 7), "$2b$04$");
  EXPECT_NE(h1, h2);  // fresh salt each time
  EXPECT_TRUE(comparePasswords(h1, "s3cret!", logger));
  EXPECT_TRUE(comparePasswords(h2, "s3cret!", logger));
  EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(PasswordTest, MismatchLogsAtInfoAndFails) {
  Logger logger;
  testsupport::LogCapture log(logger);
  std::string h = hashAndSalt("right", logger);
  EXPECT_FALSE(comparePasswords(h, "wrong", logger));
  EXPECT_FALSE(comparePasswords(h, "", logger));
  EXPECT_FALSE(comparePasswords(h, "Right", logger));
  EXPECT_TRUE(log.contains("level=info"));
  EXPECT_TRUE(log.contains("hashedPassword is not the hash of the given password"));
  EXPECT_FALSE(log.contains("right")) << "the password must never be logged";
}

TEST(PasswordTest, AcceptsHashesOfOtherBcryptVariants) {
  Logger logger;
  // Published bcrypt test vector ($2a$, cost 5).
  EXPECT_TRUE(comparePasswords("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                               "U*U", logger));
  EXPECT_FALSE(comparePasswords("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                                "U*V", logger));
}

TEST(PasswordTest, UnusableHashesNeverMatch) {
  const std::string hashes[] = {
      "",
      "plain",
      "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0",  // MD5-crypt: not accepted as a user password hash
      "$2b$04$short",
      std::string(60, '$'),
  };
  for (const auto& h : hashes) {
    // A fresh logger and capture for each hash, so the info line found below cannot come from an
    // earlier one.
    Logger logger;
    testsupport::LogCapture log(logger);
    EXPECT_FALSE(comparePasswords(h, "plain", logger)) << h;
    EXPECT_TRUE(log.contains("level=info")) << h;
  }
}

TEST(PasswordTest, OverlongPasswordsAreRefused) {
  Logger logger;
  testsupport::LogCapture log(logger);
  std::string p72(72, 'a');
  std::string h = hashAndSalt(p72, logger);
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(comparePasswords(h, p72, logger));
  EXPECT_EQ(hashAndSalt(std::string(73, 'a'), logger), "");
  // Without the length check bcrypt would accept any 73-byte extension of the 72 bytes.
  EXPECT_FALSE(comparePasswords(h, p72 + "b", logger));
  // The explicit length keeps the zero byte; built from the bare literal, the string would end at
  // "a" and be accepted.
  EXPECT_EQ(hashAndSalt(std::string("a\0b", 3), logger), "");
}

}  // namespace
}  // namespace ardentis::api
