#include "base/status.h"

#include <string>

#include <gtest/gtest.h>

namespace quillora {
namespace {

constexpr char kMadeFromSuccess[] = "Result made from a success Status with no value";

TEST(Result, MadeFromASuccessStatusIsAnErrorSayingSo) {
  const Result<int> direct(Status::OK());
  EXPECT_FALSE(direct.ok());
  EXPECT_FALSE(direct.status().ok());
  EXPECT_EQ(direct.status().message(), kMadeFromSuccess);

  // The usual way in: a function that returns a Status where a value is due.
  const auto forwards = [](const Status& s) -> Result<std::string> { return s; };
  const Result<std::string> forwarded = forwards(Status::Wrap("context: ", Status::OK()));
  EXPECT_FALSE(forwarded.ok());
  EXPECT_EQ(forwarded.status().message(), kMadeFromSuccess);
}

TEST(Result, KeepsAValueOrTheSameError) {
  const Result<int> value(7);
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(*value, 7);

  const Status failure = Status::Error("disk full");
  const Result<int> error(failure);
  EXPECT_FALSE(error.ok());
  EXPECT_TRUE(error.status().Is(failure));
  EXPECT_EQ(error.status().message(), "disk full");
}

}  // namespace
}  // namespace quillora
