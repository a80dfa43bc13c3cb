// Defaults for the sanitizers, linked into the host's executables and the
// test programs only in sanitizer builds.

extern "C" {

// Full stacks on allocation: the image library is not instrumented, and
// without them a leak inside it shows no frame to match below.
//
// No __tls_get_addr interception: the runtimes of GCC 12 and clang 14 take
// a dynamic TLS block whose address ends in a certain offset within its page
// for one of glibc's before 2.25, and read the words ahead of it as its
// bounds. When a block lands there by chance, the leak check at exit dies in
// its own thread tracer ("Tracer caught signal 11") after a run that was
// otherwise clean.
const char* __asan_default_options() { return "fast_unwind_on_malloc=0:intercept_tls_get_addr=0"; }

// The image library's PNG reader and writer build an error message in a
// std::string and then let libpng longjmp over its destructor: a few bytes
// per corrupt PNG, outside this project's code.
//
// glibc's pthread_getattr_np, asked by the sanitizer's own thread start-up
// for the new thread's stack, keeps copies (of its CPU affinity, among
// others) that nothing frees; they show now and then as a thread ends.
const char* __lsan_default_suppressions()
{
    return "leak:OpenImageIO_v2_4::PNGInput::PngReadCallback\n"
           "leak:OpenImageIO_v2_4::PNGOutput::PngWriteCallback\n"
           "leak:__pthread_attr_extension\n"
           "leak:GetThreadStackTopAndBottom\n";
}

// A report with the stack that led to it.
const char* __ubsan_default_options() { return "print_stacktrace=1"; }
}
