#pragma once

namespace ovisk::host {

// One running sidecar (filled in with the sidecar supervisor).
struct SidecarProcess {};

}  // namespace ovisk::host
