# Run as the test that stands in for a check this machine cannot run: fails with the reason.
message(FATAL_ERROR "${WHY}")
