# Sidecar supervisor.
list(APPEND OVISK_HOST_SOURCES
  src/sidecar/launch_env.cpp
  src/sidecar/child_groups.cpp
  src/sidecar/control_message.cpp
  src/sidecar/control_pipe.cpp
  src/sidecar/readiness.cpp
  src/sidecar/sidecar_process.cpp
  src/sidecar/spawn_sidecar.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/launch_env_test.cpp
  tests/sidecar/child_groups_test.cpp
  tests/sidecar/control_message_test.cpp
  tests/sidecar/control_pipe_test.cpp
  tests/sidecar/readiness_test.cpp
  tests/sidecar/sidecar_process_test.cpp)
