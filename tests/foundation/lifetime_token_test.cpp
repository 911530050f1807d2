/*
 * Checks that a callable wrapped by lifetime_token_t::guard runs while its token lives, does
 * nothing once the token is ended or destroyed, and that the token's weak pointer expires in both
 * cases.
 */
#include "foundation/lifetime_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

TEST(lifetime_token, guarded_work_runs_until_the_token_ends_or_goes_away) {
  // The same scenario runs twice, once ending the token with end() and once destroying it through
  // the optional's reset().
  for (const bool destroy : {false, true}) {
    std::optional<shared::lifetime_token_t> token(std::in_place);
    int ran = 0;
    std::function<void()> task = token->guard([&ran] { ++ran; });
    // The weak pointer is taken before the token ends so that its expiry can be observed
    // afterwards.
    const std::weak_ptr<const void> weak = token->weak();
    task();
    EXPECT_EQ(ran, 1);
    if (destroy) token.reset();
    else token->end();
    // The copied task outlives or outlasts its token; calling it must not run the lambda, so ran
    // stays at 1.
    task();
    EXPECT_EQ(ran, 1) << (destroy ? "destroyed" : "ended");
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
