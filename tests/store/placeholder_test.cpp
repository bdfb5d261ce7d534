/*
 * Checks that asking for migrations of an unknown kind yields an empty list.
 */
#include <gtest/gtest.h>

#include "store/schema.hpp"

TEST(Schema, UnknownKindHasNoSteps) { EXPECT_TRUE(kestrane::store::migrations("nope").empty()); }
