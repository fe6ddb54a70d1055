#pragma once
// Marks a function whose loops run once per pixel or byte of a large input:
// the fuzzers' coverage hooks there cost seconds per input and guide nothing.
// The sanitizers still check it.
#if defined(__clang__)
#define QUORVY_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define QUORVY_NO_COVERAGE
#endif
