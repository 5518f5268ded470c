# Read by ctest after the discovered tests (TEST_INCLUDE_FILES): the tests
# that measure real time or CPU time, or race something against the clock,
# run alone (RUN_SERIAL) and carry the label "realtime", so that the rest
# can run far above the core count without making them fail. Each entry:
# the test binary, then a regular expression for the names of its tests.
set(run_alone
  # CPU seconds per second of waiting.
  test_reliability_tool_wait "^Tools/ToolWait\\."
  # The process CPU accounting, of this process and of a burning child.
  test_util "^CpuTime\\."
  test_procinfo "^(ProcessTreeCpuTime\\.ChildAndGrandchild|ProcinfoNonKorva\\.RealProcessesInsideAndOutsideTheJob)$"
  # Guests that burn CPU and are measured by it.
  test_vboxsim_vm "^RunningVm\\.(PauseStopsTheProcessAndItsCpuTime|SavestateKeepsTheGuestPosition|CpuCapSlowsBurning)$"
  test_e2e_control "^JobControl\\.SuspendPausesAndStopsTheClocks$"
  # The link swapper racing the copy, and floods of hundreds of MiB.
  test_reliability_guest "^GuestAttack\\.LinkSwapperRacingTheCopyChangesNoHostFile$"
  test_reliability_tool "^Floods/ToolFlood\\."
  # The runtime's stop and continue of descendants, timed by their ticks.
  test_runtime_process "^ProcessTest\\.SuspensionStopsManagedDescendantsAndResumeContinuesThem$"
  # Reactions to a VM-side event timed from outside in real seconds.
  test_e2e_state_watch "^Cases/StateWatch\\.BothModesEndAlike/(crash|guest_shutdown|suspend_resume|host_out_of_memory) "
  test_reliability_vm_process "^SlowReaper\\.StateWatchNoticesACrashedVmWithinTwoSeconds$"
)
list(LENGTH run_alone n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET run_alone ${i} binary)
  list(GET run_alone ${j} pattern)
  set(labels realtime)
  if(binary MATCHES "^test_reliability_")
    list(APPEND labels reliability)
  endif()
  set(found FALSE)
  foreach(name IN LISTS ${binary}_TESTS)
    if(name MATCHES "${pattern}")
      set_tests_properties("${name}" PROPERTIES RUN_SERIAL TRUE LABELS "${labels}")
      set(found TRUE)
    endif()
  endforeach()
  # An entry that names nothing (a test renamed, a binary not built) fails
  # as a test of its own, rather than letting the test run among the others.
  if(NOT found)
    add_test("run_alone.cmake: no test of ${binary} matches ${pattern}" false)
  endif()
endforeach()
