# Sidecar supervisor.
list(APPEND OVISK_HOST_SOURCES
  src/sidecar/health.cpp
  src/sidecar/launch_env.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/health_test.cpp
  tests/launch_env_test.cpp)
