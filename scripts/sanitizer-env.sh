# Sanitizer settings for running the asan and tsan builds' tests: every
# report ends the process with an abort, so ctest counts it as a failure
# instead of a line lost in the output.
#   source scripts/sanitizer-env.sh
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:print_summary=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:print_summary=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:print_summary=1
