// Child processes on Windows: pipes for the three standard streams, of which
// the child inherits its ends only (an explicit handle list, so no other handle
// of this program, such as the panel's socket, leaks into it). The child gets
// no console window of its own.
#include <windows.h>

#include "core/mutex.hpp"
#include "core/tokens.hpp"
#include "desktop/child_process.hpp"
#include "desktop/windows/spawn.hpp"
#include "winx/text.hpp"

namespace bw::desktop {

namespace {

// The exit code a killed child reports, as a POSIX child killed by SIGKILL does.
constexpr UINT kKilledCode = 128 + 9;
// What the input and output pipes hold before a writer waits (the default is
// a page or so): a batch of store answers or events goes in one piece.
constexpr DWORD kPipeBuffer = 1 << 20;

// Clearing the handle makes a second call harmless, so closeInput() may be followed by the
// destructor.
void closeHandle(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

// Plain pair without a destructor: whoever holds it must close both ends.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Result<Pipe> makePipe(DWORD size) {
  Pipe p;
  if (!CreatePipe(&p.read, &p.write, nullptr, size))
    return failf("CreatePipe: {}", systemErrorText(GetLastError()));
  return p;
}

// The child's input: a named pipe (an anonymous one is a named pipe too, but
// cannot be written overlapped), so that a write that waits for the child to
// read stops waiting when the child ends, whether or not the pipe breaks
// (under Wine such a write sometimes stays blocked after the reader has gone).
// The child's end is an ordinary blocking one, as CreatePipe makes it.
Result<Pipe> makeInputPipe() {
  auto name = winx::widen(R"(\\.\pipe\brasswick-input-)" + randToken(12));
  if (!name) return fail("CreateNamedPipe: bad name");
  Pipe p;
  p.write = CreateNamedPipeW(
      name->c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, 0, 0, nullptr);
  if (p.write == INVALID_HANDLE_VALUE)
    return failf("CreateNamedPipe: {}", systemErrorText(GetLastError()));
  p.read = CreateFileW(name->c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  if (p.read == INVALID_HANDLE_VALUE) {
    auto error = GetLastError();
    CloseHandle(p.write);
    return failf("CreateFile on the input pipe: {}", systemErrorText(error));
  }
  return p;
}

// An event that an overlapped write signals when it is done.
struct Event {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(PROCESS_INFORMATION process, HANDLE in, HANDLE out, HANDLE err)
      : process_(process.hProcess), id_(process.dwProcessId), in_(in), out_(out), err_(err) {
    CloseHandle(process.hThread);
  }

  ~WindowsChild() override {
    kill();
    WaitForSingleObject(process_, INFINITE);
    {
      MutexLock g(writeMu_);
      closeHandle(in_);
    }
    CloseHandle(out_);
    CloseHandle(err_);
    CloseHandle(process_);
  }

  Result<void> write(std::string_view bytes) override {
    MutexLock g(writeMu_);
    if (in_ == nullptr) return fail("the program's input is closed");
    Event written;
    if (written.handle == nullptr) return failf("CreateEvent: {}", systemErrorText(GetLastError()));
    while (!bytes.empty()) {
      OVERLAPPED pending{};
      pending.hEvent = written.handle;
      auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPipeBuffer));
      if (!WriteFile(in_, bytes.data(), chunk, nullptr, &pending) &&
          GetLastError() != ERROR_IO_PENDING) {
        return failf("the program's input is closed: {}", systemErrorText(GetLastError()));
      }
      // Until the pipe has taken it or the child has ended.
      const HANDLE ends[2] = {written.handle, process_};
      bool childEnded = WaitForMultipleObjects(2, ends, FALSE, INFINITE) != WAIT_OBJECT_0;
      if (childEnded) CancelIoEx(in_, &pending);
      DWORD n = 0;
      if (!GetOverlappedResult(in_, &pending, &n, TRUE) || n == 0) {
        return failf("the program's input is closed: {}", childEnded
                                                              ? std::string("the program has ended")
                                                              : systemErrorText(GetLastError()));
      }
      bytes.remove_prefix(n);
    }
    return {};
  }

  void closeInput() override {
    MutexLock g(writeMu_);
    closeHandle(in_);
  }

  std::string read() override { return readFrom(out_); }
  std::string readErr() override { return readFrom(err_); }

  // An ended child is left alone and keeps its own exit code.
  void kill() override {
    // The handle keeps the process object, so its id is never another's.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, kKilledCode);
  }

  std::optional<int> exited() override {
    // Asks the process object rather than comparing the exit code with STILL_ACTIVE (259), which a
    // program may also return as its real code.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<int>(code);
  }

  long id() const override { return static_cast<long>(id_); }

 private:
  // Blocks until some bytes arrive and returns at most 64 KiB. An empty string stands for both the
  // end of the stream and a failed read.
  static std::string readFrom(HANDLE h) {
    char buf[65536];
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return {};
    return std::string(buf, n);
  }

  const HANDLE process_;
  const DWORD id_;
  Mutex writeMu_;
  HANDLE in_ BW_GUARDED_BY(writeMu_);  // closed by closeInput
  const HANDLE out_;
  const HANDLE err_;
};

// Starts `program` with the child's ends of the pipes as its standard streams.
Result<PROCESS_INFORMATION> spawnWithPipes(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& workDir,
                                           HANDLE (&childEnds)[3]) {
  // The handle list below only narrows what is inherited; each handle in it must also be marked
  // inheritable.
  for (HANDLE h : childEnds) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how much storage a list with one
  // attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return failf("InitializeProcThreadAttributeList: {}", systemErrorText(GetLastError()));
  // The list keeps a pointer to `childEnds` and copies nothing, so the array must stay alive until
  // the process has been created.
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, childEnds,
                            sizeof childEnds, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childEnds[0];
  startup.StartupInfo.hStdOutput = childEnds[1];
  startup.StartupInfo.hStdError = childEnds[2];
  startup.lpAttributeList = attributes;
  // `true` turns handle inheritance on, which the handle list requires, and
  // EXTENDED_STARTUPINFO_PRESENT makes the system read the list behind the plain start-up data.
  auto started = spawnProcess(program, args, workDir, startup.StartupInfo, true,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW);
  DeleteProcThreadAttributeList(attributes);
  return started;
}

bool isFile(const std::filesystem::path& p) {
  DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> startChild(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& workDir) {
  auto path = findOnPath(program);
  if (!path) return failf("{}: not found", program);
  auto in = makeInputPipe();
  if (!in) return std::unexpected(in.error());
  auto out = makePipe(kPipeBuffer);
  if (!out) {
    CloseHandle(in->read);
    CloseHandle(in->write);
    return std::unexpected(out.error());
  }
  // The error output is read for its last lines only.
  auto err = makePipe(0);
  if (!err) {
    for (HANDLE h : {in->read, in->write, out->read, out->write}) CloseHandle(h);
    return std::unexpected(err.error());
  }
  HANDLE childEnds[3] = {in->read, out->write, err->write};
  auto started = spawnWithPipes(*path, args, workDir, childEnds);
  // The child holds its own copies now; once it ends, its outputs end here.
  for (HANDLE h : childEnds) CloseHandle(h);
  if (!started) {
    for (HANDLE h : {in->write, out->read, err->read}) CloseHandle(h);
    return std::unexpected(started.error());
  }
  return std::make_unique<WindowsChild>(*started, in->write, out->read, err->read);
}

// Returns the first existing file, in the order of PATH. The current folder is not searched on its
// own account, and nullopt also covers an empty name or one that cannot be widened.
std::optional<std::filesystem::path> findOnPath(std::string_view name) {
  auto wide = winx::widen(name);
  if (!wide || wide->empty()) return std::nullopt;
  std::filesystem::path given(*wide);
  // A program is started by its file; without an extension, its ".exe".
  auto candidates = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out{p};
    // "tool" is tried as it stands and then as "tool.exe"; "tool.cmd" is tried only as given.
    if (!p.has_extension()) out.push_back(std::filesystem::path(p).concat(L".exe"));
    return out;
  };
  // A separator or drive colon makes the name a path of its own, so PATH is not consulted even
  // when no such file exists.
  if (wide->find_first_of(L"/\\:") != std::wstring::npos) {
    for (const auto& c : candidates(given))
      if (isFile(c)) return c;
    return std::nullopt;
  }
  // The first call returns the size with the terminating NUL, the second the length without it:
  // for "C:\a" 5, then 4. The final resize drops the spare character, and an unset PATH leaves an
  // empty string.
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring dirs(n, L'\0');
  n = GetEnvironmentVariableW(L"PATH", dirs.data(), n);
  dirs.resize(n);
  std::wstring_view rest = dirs;
  while (true) {
    auto semicolon = rest.find(L';');
    // Without a further semicolon the count is npos, so substr takes the whole rest as the last
    // folder.
    std::wstring_view dir = rest.substr(0, semicolon);
    // Empty entries are skipped, as in "a;;b"; joined with the name they would give a path
    // relative to the current folder.
    if (!dir.empty()) {
      for (const auto& c : candidates(std::filesystem::path(dir) / given))
        if (isFile(c)) return c;
    }
    if (semicolon == std::wstring_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

}  // namespace bw::desktop
