#pragma once

// The call that creates a control pipe's one instance. It is a seam: a test puts a recorder in
// front of it to see the open mode and the security a pipe is created with. (Wine does not
// enforce FILE_FLAG_FIRST_PIPE_INSTANCE, so a name held by someone else cannot be shown to fail
// there.)

#include <windows.h>

namespace ovisk::platform::win32 {

using CreateNamedPipeCall = HANDLE(WINAPI*)(LPCWSTR name, DWORD open_mode, DWORD pipe_mode,
                                            DWORD max_instances, DWORD out_buffer, DWORD in_buffer,
                                            DWORD default_timeout, LPSECURITY_ATTRIBUTES security);

// CreateNamedPipeW unless a test replaced it.
extern CreateNamedPipeCall create_named_pipe;

}  // namespace ovisk::platform::win32
