// ThreadSanitizer does not see descriptors made by mkstemp, which replaceFile uses for its
// temporary file. When the number was last held by a socket that a connection thread of the
// fake write-server read, closing the temporary file looks like an unsynchronised use of a
// shared descriptor; the kernel orders the two and no memory is shared. The test support
// library already claims the built-in suppression list, so this one comes as a file.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" IVRA_AGENT_TSAN_SUPPRESSIONS;
}
