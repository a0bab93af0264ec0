# Run at build time (cmake -P) after the update helper is linked: places it in the host's resource
# folder as bin/FILE_NAME with its manifest beside it, and writes the host's build identity
# (OUT_CPP) from the same digest.
#   -DHELPER=<linked helper> -DBIN_DIR=<resource folder>/bin -DFILE_NAME=<name> -DOUT_CPP=<file>
file(SHA256 "${HELPER}" digest)
file(MAKE_DIRECTORY "${BIN_DIR}")
file(COPY_FILE "${HELPER}" "${BIN_DIR}/${FILE_NAME}" ONLY_IF_DIFFERENT)
set(manifest "{\n  \"schemaVersion\": 1,\n  \"fileName\": \"${FILE_NAME}\",\n  \"sha256\": \"${digest}\",\n  \"authenticodeRequired\": false,\n  \"expectedPublisher\": null\n}\n")
file(WRITE "${BIN_DIR}/ovisk-desktop-updater.manifest.json.tmp" "${manifest}")
file(COPY_FILE "${BIN_DIR}/ovisk-desktop-updater.manifest.json.tmp" "${BIN_DIR}/ovisk-desktop-updater.manifest.json" ONLY_IF_DIFFERENT)
file(REMOVE "${BIN_DIR}/ovisk-desktop-updater.manifest.json.tmp")
set(cpp "// Generated when the host is built: the digest of the update helper linked with it.\n#include \"context/helper_identity.h\"\n\nnamespace ovisk::host {\n\nHelperBuildIdentity helper_build_identity() { return {\"${digest}\", false, std::nullopt}; }\n\n}  // namespace ovisk::host\n")
set(old "")
if(EXISTS "${OUT_CPP}")
  file(READ "${OUT_CPP}" old)
endif()
if(NOT old STREQUAL cpp)
  file(WRITE "${OUT_CPP}" "${cpp}")
endif()
