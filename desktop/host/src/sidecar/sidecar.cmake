# Sidecar supervisor.
list(APPEND OVISK_HOST_SOURCES
  src/sidecar/health.cpp
  src/sidecar/launch_env.cpp
  src/sidecar/child_groups.cpp
  src/sidecar/control_message.cpp
  src/sidecar/control_pipe.cpp
  src/sidecar/readiness.cpp
  src/sidecar/sidecar_process.cpp
  src/sidecar/spawn_sidecar.cpp
  src/sidecar/lifecycle.cpp
  src/sidecar/close_flow.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/health_test.cpp
  tests/launch_env_test.cpp
  tests/sidecar/child_groups_test.cpp
  tests/sidecar/control_message_test.cpp
  tests/sidecar/control_pipe_test.cpp
  tests/sidecar/lifecycle_test.cpp
  tests/sidecar/readiness_test.cpp
  tests/sidecar/sidecar_process_test.cpp)

# Real sidecar processes, played by the stand-in sidecar.
add_executable(ovisk-sidecar-host-probe tests/sidecar/host_probe.cpp)
target_link_libraries(ovisk-sidecar-host-probe PRIVATE ovisk_host_lib_test)
ovisk_add_gtest(ovisk_sidecar_process_tests
  SOURCES tests/sidecar/spawn_sidecar_test.cpp tests/sidecar/lifecycle_process_test.cpp
  LIBS ovisk_host_lib_test
  LABELS process
  # Their sidecars serve on the test host's deterministic loopback ports.
  RESOURCE_LOCK loopback_ports)
ovisk_use_stand_in(ovisk_sidecar_process_tests)
add_dependencies(ovisk_sidecar_process_tests ovisk-sidecar-host-probe)

# Benchmarks (built, not run by the tests): a control-pipe exchange beside a bare socket
# ping-pong, and spawn-to-ready.
if(OVISK_BUILD_BENCHMARKS AND NOT WIN32)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_executable(ovisk_sidecar_bench tests/sidecar/control_pipe_bench.cpp)
    target_link_libraries(ovisk_sidecar_bench PRIVATE ovisk_host_lib benchmark::benchmark)
    ovisk_use_stand_in(ovisk_sidecar_bench)
  endif()
endif()
