#include <windows.h>

#include <array>
#include <memory>
#include <new>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/program_search.h"
#include "platform/win32/files.h"
#include "platform/win32/handle.h"
#include "platform/win32/start_trace.h"
#include "platform/win32/unicode.h"

namespace vimo::platform {
namespace {

struct StandardHandles {
    UniqueHandle input;
    UniqueHandle output;
    UniqueHandle error;
};

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

UniqueHandle openNullDevice(DWORD access) {
    SECURITY_ATTRIBUTES attributes = inheritable();
    return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                    OPEN_EXISTING, 0, nullptr));
}

std::string resolve(std::string_view program) {
    const SearchEnvironment environment{
        environmentVariable("PATH"), environmentVariable("PATHEXT"),
        !environmentVariableExists("NoDefaultCurrentDirectoryInExePath")};
    // A lambda, not a function pointer: a std::function holding a plain function pointer
    // would link the run-time type information of every fundamental type (some 6 KB) for its
    // target_type(). Existence is one query of the attributes; the identity opens the file.
    return resolveProgram(
        program, environment,
        [](const std::string& path, ProbeDepth depth) -> std::optional<FileIdentity> {
            if (depth == ProbeDepth::identity) return queryFileIdentity(path);
            if (queryPathKind(path) != PathKind::file) return std::nullopt;
            return FileIdentity{};
        });
}

// The longest command line CreateProcessW takes, in UTF-16 units without the final NUL.
// Wine cuts a longer one short instead of refusing it, so the limit is checked here.
constexpr std::size_t maximumCommandLine = 32766;

// The command line in UTF-16, or nothing when it cannot be written whole: an element holds
// a NUL, the text cannot be converted, or the line is too long for the system.
std::optional<std::wstring> composeCommandLine(std::string_view program,
                                               const std::vector<std::string>& arguments) {
    if (program.find('\0') != std::string_view::npos) return std::nullopt;
    for (const auto& argument : arguments) {
        if (argument.find('\0') != std::string::npos) return std::nullopt;
    }
    auto line = toWide(buildCommandLine(program, arguments));
    if (!line || line->empty() || line->size() > maximumCommandLine) return std::nullopt;
    return line;
}

using AttributeList = std::unique_ptr<std::byte[]>;

// Limits inheritance to exactly the three standard handles: with a plain bInheritHandles
// every inheritable handle of this process would leak into the child.
std::optional<AttributeList> handleListAttribute(std::array<HANDLE, 3>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    AttributeList buffer(new std::byte[size]);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::nullopt;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   sizeof(handles), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(list);
        return std::nullopt;
    }
    return buffer;
}

// Starts the program with the given standard handles. Gives back the process handle, or
// nothing when nothing was started. The caller's copies of the handles are closed here.
UniqueHandle startProcess(std::string_view program, const std::vector<std::string>& arguments,
                          StandardHandles handles, FirstWindow firstWindow) {
    if (!handles.input || !handles.output || !handles.error) {
        VIMO_TRACE("start " + std::string(program) + ": no standard handles, error " +
                   std::to_string(GetLastError()));
        return {};
    }
    const std::string file = resolve(program);
    if (file.empty()) {
        VIMO_TRACE("start " + std::string(program) + ": program not found");
        return {};
    }
    const auto application = toWide(file);
    auto commandLine = composeCommandLine(program, arguments);
    if (!application || !commandLine || application->find(L'\0') != std::wstring::npos) {
        VIMO_TRACE("start " + file + ": no command line");
        return {};
    }

    std::array<HANDLE, 3> inherited{handles.input.get(), handles.output.get(), handles.error.get()};
    auto attributes = handleListAttribute(inherited);
    if (!attributes) {
        VIMO_TRACE("start " + file + ": attribute list failed, error " +
                   std::to_string(GetLastError()));
        return {};
    }
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes->get());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    if (firstWindow == FirstWindow::hidden) {
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    }
    startup.StartupInfo.hStdInput = handles.input.get();
    startup.StartupInfo.hStdOutput = handles.output.get();
    startup.StartupInfo.hStdError = handles.error.get();
    startup.lpAttributeList = list;

    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(application->c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &process);
    VIMO_TRACE("CreateProcessW " + file + " returned " + std::to_string(started) +
               (started ? ", child pid " + std::to_string(process.dwProcessId)
                        : ", error " + std::to_string(GetLastError())));
    DeleteProcThreadAttributeList(list);
    if (!started) return {};
    CloseHandle(process.hThread);
    return UniqueHandle(process.hProcess);
}

StandardHandles nullStandardHandles() {
    return {openNullDevice(GENERIC_READ), openNullDevice(GENERIC_WRITE),
            openNullDevice(GENERIC_WRITE)};
}

// One end of an overlapped pipe that this process reads, and the write end for the child.
struct OutputPipe {
    UniqueHandle readEnd;
    UniqueHandle writeEnd;
};

void appendNumber(std::wstring& text, unsigned long long number) {
    wchar_t digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0) text += digits[--count];
}

std::optional<OutputPipe> createOutputPipe() {
    static unsigned serial = 0;
    std::wstring name = L"\\\\.\\pipe\\Vimo-";
    for (const unsigned long long part :
         {static_cast<unsigned long long>(GetCurrentProcessId()),
          static_cast<unsigned long long>(++serial), GetTickCount64()}) {
        appendNumber(name, part);
        name += L'-';
    }
    // First instance only, so that nobody can have prepared a pipe under this name, and one
    // instance, which this process connects to at once.
    UniqueHandle readEnd(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 16,
        0, nullptr));
    if (!readEnd) return std::nullopt;
    SECURITY_ATTRIBUTES attributes = inheritable();
    UniqueHandle writeEnd(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writeEnd) return std::nullopt;
    return OutputPipe{std::move(readEnd), std::move(writeEnd)};
}

// Reads one pipe with overlapped I/O, so that both pipes can be drained by one thread.
class PipeReader {
public:
    PipeReader(UniqueHandle pipe, std::string* sink)
        : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), sink_(sink) {
        overlapped_.hEvent = event_.get();
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() {
        if (pending_) {
            CancelIoEx(pipe_.get(), &overlapped_);
            DWORD ignored = 0;
            GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
        }
    }

    bool open() const { return open_; }
    bool failed() const { return failed_; }
    HANDLE event() const { return event_.get(); }

    // Issues reads until one is left pending, the pipe ends or a read fails.
    void readOn() {
        if (!event_) return fail();
        for (;;) {
            DWORD read = 0;
            if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &read,
                         &overlapped_)) {
                if (!GetOverlappedResult(pipe_.get(), &overlapped_, &read, FALSE)) return fail();
                take(read);
                continue;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending_ = true;
                return;
            }
            return finish(error);
        }
    }

    // Called once the event is signalled.
    void complete() {
        pending_ = false;
        DWORD read = 0;
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &read, FALSE)) {
            return finish(GetLastError());
        }
        take(read);
        readOn();
    }

private:
    void take(DWORD read) {
        if (sink_) sink_->append(buffer_.data(), read);
    }
    void finish(DWORD error) {
        open_ = false;
        failed_ = error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF;
    }
    void fail() {
        open_ = false;
        failed_ = true;
    }

    UniqueHandle pipe_;
    UniqueHandle event_;
    std::string* sink_;
    OVERLAPPED overlapped_{};
    std::array<char, 1 << 16> buffer_{};
    bool open_ = true;
    bool pending_ = false;
    bool failed_ = false;
};

// Drains both readers until both pipes have ended. False when a read failed.
bool drain(PipeReader& first, PipeReader& second) {
    first.readOn();
    second.readOn();
    while (first.open() || second.open()) {
        if (first.failed() || second.failed()) return false;
        std::array<HANDLE, 2> events{};
        std::array<PipeReader*, 2> readers{};
        DWORD count = 0;
        for (PipeReader* reader : {&first, &second}) {
            if (!reader->open()) continue;
            events[count] = reader->event();
            readers[count] = reader;
            ++count;
        }
        const DWORD signalled = WaitForMultipleObjects(count, events.data(), FALSE, INFINITE);
        if (signalled >= WAIT_OBJECT_0 + count) return false;
        readers[signalled - WAIT_OBJECT_0]->complete();
    }
    return !first.failed() && !second.failed();
}

}  // namespace

std::string programToStart(std::string_view program) { return resolve(program); }

bool startProgram(std::string_view program, const std::vector<std::string>& arguments,
                  FirstWindow firstWindow) {
    return static_cast<bool>(startProcess(program, arguments, nullStandardHandles(), firstWindow));
}

std::optional<std::string> runCollectingOutput(std::string_view program,
                                               const std::vector<std::string>& arguments) {
    auto output = createOutputPipe();
    auto error = createOutputPipe();
    if (!output || !error) return std::nullopt;

    UniqueHandle process = startProcess(
        program, arguments,
        {openNullDevice(GENERIC_READ), std::move(output->writeEnd), std::move(error->writeEnd)},
        FirstWindow::normal);
    if (!process) return std::nullopt;

    std::string collected;
    try {
        PipeReader outputReader(std::move(output->readEnd), &collected);
        PipeReader errorReader(std::move(error->readEnd), nullptr);
        if (!drain(outputReader, errorReader)) {
            VIMO_TRACE("reading the output of " + std::string(program) + " failed");
            return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        // More output than memory holds is a read that failed. Closing the pipes makes
        // the program's next write fail, so it is not left blocked.
        return std::nullopt;
    }

    DWORD exitCode = 1;
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.get(), &exitCode) || exitCode != 0) {
        VIMO_TRACE(std::string(program) + " exited with " + std::to_string(exitCode));
        return std::nullopt;
    }
    VIMO_TRACE(std::string(program) + " gave " + std::to_string(collected.size()) + " bytes");
    return collected;
}

}  // namespace vimo::platform
