"""The end-to-end harness: a sandbox per test, the client under test, a scripted server, sound."""
