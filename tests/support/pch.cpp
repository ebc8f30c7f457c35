// The unit that builds the test programs' precompiled header (TEST_PCH_HEADERS in
// tests/CMakeLists.txt); it has no code of its own.
