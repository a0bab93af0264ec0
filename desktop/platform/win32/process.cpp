/*
 * Starts child processes inside a job object with chosen standard handles, and tracks them.
 * Job::create makes the job and set_kill_on_close ties the children's lives to it. StdioHandle
 * opens an append-mode output file or null input, and make_inheritable lets them pass to a child.
 * ProcessAttributeList::build puts the job and the permitted handles into one attribute list.
 * Job::spawn consumes that list, creates the process and then takes the inheritance flag back, and
 * Process wraps the child for timed waits.
 */
#include "ovisk/platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {

// Compilation stops if the headers' definitions differ from these values.
static_assert(PROC_THREAD_ATTRIBUTE_JOB_LIST == 0x2000D);
static_assert(PROC_THREAD_ATTRIBUTE_HANDLE_LIST == 0x20002);
static_assert(sizeof(STARTUPINFOEXW) == 112);

// --- Process -----------------------------------------------------------------------------------

Result<Process> Process::open(std::uint32_t pid) {
  // Query-limited access plus SYNCHRONIZE is enough for waiting and for the membership check in
  // Job::contains.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (!h) return fail(last_os_error());
  Process p;
  p.pid_ = pid;
  p.handle_.reset(h);
  return p;
}

Process::WaitResult Process::wait_for(std::chrono::milliseconds limit) const {
  // The limit is clamped so that a negative value polls once and a very large one never becomes an
  // infinite wait; for example, -5 ms becomes 0.
  const auto ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  const DWORD r = WaitForSingleObject(static_cast<HANDLE>(handle_.get()), ms);
  if (r == WAIT_OBJECT_0) return {WaitResult::Kind::kEnded};
  if (r == WAIT_TIMEOUT) return {WaitResult::Kind::kTimedOut};
  // Any other outcome, such as WAIT_FAILED, is reported with the raw wait result.
  return {WaitResult::Kind::kFailed, r};
}

// --- StdioHandle -------------------------------------------------------------------------------

namespace {

// Holding a file open with this sharing never stops others from reading, writing, renaming or
// deleting it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<StdioHandle> StdioHandle::open_append(const fs::path& path) {
  // Append-only access sends every write to the end of the file, and OPEN_ALWAYS creates the file
  // if it is missing.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  StdioHandle s;
  s.handle_.reset(h);
  return s;
}

Result<StdioHandle> StdioHandle::open_null_input() {
  // Reading the null device yields end of input at once.
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  StdioHandle s;
  s.handle_.reset(h);
  return s;
}

Result<void> StdioHandle::make_inheritable() {
  // A handle in PROC_THREAD_ATTRIBUTE_HANDLE_LIST must also be inheritable, or process creation
  // fails.
  if (!SetHandleInformation(static_cast<HANDLE>(handle_.get()), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail(last_os_error());
  }
  return {};
}

// --- ProcessAttributeList ----------------------------------------------------------------------

Result<ProcessAttributeList> ProcessAttributeList::build(const Job& job,
                                                         std::span<const StdioHandle* const> inherit) {
  SIZE_T size = 0;
  // The list holds two attributes: the job and the handle list.
  InitializeProcThreadAttributeList(nullptr, 2, 0, &size);  // fails by design: it only measures
  if (size == 0) return fail("Windows did not report a process attribute-list size");
  // The size is rounded up to a multiple of 8, for example 52 to 56, and calloc zeroes it.
  size = (size + 7) / 8 * 8;
  void* buffer = std::calloc(1, size);
  if (!buffer) return fail(os_error(ERROR_NOT_ENOUGH_MEMORY).context("initialize Windows process attribute list"));
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer);
  if (!InitializeProcThreadAttributeList(list, 2, 0, &size)) {
    Error e = last_os_error();
    std::free(buffer);
    return fail(std::move(e).context("initialize Windows process attribute list"));
  }
  ProcessAttributeList out;
  out.list_ = buffer;
  // The list stores a pointer to this array rather than a copy, so the array lives in the object
  // alongside the list. If a later step fails, the destructor of out deletes and frees the list.
  out.job_array_ = {job.handle_.get()};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, out.job_array_.data(),
                                 sizeof(HANDLE), nullptr, nullptr)) {
    return fail(last_os_error().context("attach Windows Job list process attribute"));
  }
  // The handle array follows the same rule: the list points into it.
  for (const StdioHandle* h : inherit) out.handle_array_.push_back(h->handle_.get());
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, out.handle_array_.data(),
                                 out.handle_array_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(last_os_error().context("restrict inherited Windows sidecar handles"));
  }
  return out;
}

// The arrays' storage moves with the vectors, so the list's pointers into them stay valid.
ProcessAttributeList::ProcessAttributeList(ProcessAttributeList&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)),
      job_array_(std::move(other.job_array_)),
      handle_array_(std::move(other.handle_array_)) {}

// The old list is released before the other list is taken, and the other object is left empty.
ProcessAttributeList& ProcessAttributeList::operator=(ProcessAttributeList&& other) noexcept {
  if (this != &other) {
    release();
    list_ = std::exchange(other.list_, nullptr);
    job_array_ = std::move(other.job_array_);
    handle_array_ = std::move(other.handle_array_);
  }
  return *this;
}

ProcessAttributeList::~ProcessAttributeList() { release(); }

void ProcessAttributeList::release() {
  // A moved-from or already released object has a null list, so a second release does nothing.
  if (!list_) return;
  DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_));
  std::free(std::exchange(list_, nullptr));
  job_array_.clear();
  handle_array_.clear();
}

// --- Job ---------------------------------------------------------------------------------------

Result<Job> Job::create(std::chrono::milliseconds) {
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (!h) return fail(last_os_error());
  Job job;
  job.handle_.reset(h);
  return job;
}

Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
// Closing the last handle of the Job ends its processes (kill on close).
Job::~Job() = default;

Result<void> Job::set_kill_on_close() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // When the last job handle closes, every member ends. Breakaway is allowed for children that
  // request it.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(static_cast<HANDLE>(handle_.get()), JobObjectExtendedLimitInformation, &info,
                               sizeof info)) {
    return fail(last_os_error());
  }
  return {};
}

// The attribute list is taken by value, so it is released here whether or not creation succeeds.
Result<Process> Job::spawn(ProcessAttributeList attributes, const ProcessStart& start) {
  // Both input and output are required; standard error shares the output handle, so both streams
  // land in the same file.
  if (!start.input || !start.output) return fail(os_error(ERROR_INVALID_PARAMETER));
  const std::wstring program = start.program.native();
  std::wstring command_line = win32::widen(build_command_line(path_text(start.program), start.args));
  const std::wstring cwd = start.working_dir.native();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = static_cast<HANDLE>(start.input->handle_.get());
  si.StartupInfo.hStdOutput = static_cast<HANDLE>(start.output->handle_.get());
  si.StartupInfo.hStdError = static_cast<HANDLE>(start.output->handle_.get());
  si.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.list_);
  PROCESS_INFORMATION pi{};
  const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, cwd.c_str(),
                                      &si.StartupInfo, &pi);
  // The error is read before release can overwrite it.
  const DWORD error = GetLastError();
  attributes.release();
  // The child has its copies now (or never will): any other process this one starts meanwhile,
  // without a handle list of its own, must not get them too.
  for (const StdioHandle* h : {start.input, start.output}) {
    SetHandleInformation(static_cast<HANDLE>(h->handle_.get()), HANDLE_FLAG_INHERIT, 0);
  }
  if (!created) return fail(os_error(static_cast<long>(error)));
  CloseHandle(pi.hThread);
  Process p;
  // The id comes straight from creation, and the thread handle is not kept.
  p.pid_ = pi.dwProcessId;
  p.handle_.reset(pi.hProcess);
  return p;
}

Result<void> Job::terminate(std::uint32_t exit_code) {
  // Ends every process in the job with the given exit code.
  if (!TerminateJobObject(static_cast<HANDLE>(handle_.get()), exit_code)) return fail(last_os_error());
  return {};
}

Result<bool> Job::contains(const Process& process) const {
  BOOL in_job = FALSE;
  if (IsProcessInJob(static_cast<HANDLE>(process.handle_.get()), static_cast<HANDLE>(handle_.get()), &in_job)) {
    return in_job != FALSE;
  }
  // Only access denied gets a second attempt; other errors are returned as they are.
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED) return fail(os_error(static_cast<long>(error)));
  // Wine's IsProcessInJob wants PROCESS_QUERY_INFORMATION, more than Windows needs.
  HANDLE fuller = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, process.pid());
  // If the fuller handle cannot be opened, the original access-denied error is reported.
  if (!fuller) return fail(os_error(static_cast<long>(error)));
  const BOOL ok = IsProcessInJob(fuller, static_cast<HANDLE>(handle_.get()), &in_job);
  // The error is read before CloseHandle; it is used only when the second check fails.
  Error e = last_os_error();
  CloseHandle(fuller);
  if (!ok) return fail(std::move(e));
  return in_job != FALSE;
}

}  // namespace ovisk::platform
