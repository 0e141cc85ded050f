// Builds the precompiled header of the test programs (tests/support/test_pch.h).
