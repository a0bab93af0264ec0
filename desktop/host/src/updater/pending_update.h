#pragma once

namespace ovisk::host {

// The single update slot (filled in with the update commands).
struct PendingUpdate {};

}  // namespace ovisk::host
