/*
 * Runs the echo program with its standard output on a pipe, gathers all it writes and parses that
 * as one frame. The order in runEcho matters: start the child, close the parent's write end, read
 * to the end, then wait for the exit status. The bytes are parsed only after a clean exit, and
 * parseFrame refuses a frame that is cut short or has anything after its end mark.
 */
#include "echo_client.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "start_retrying.h"

namespace vimo::differential {
namespace {

constexpr DWORD patience = 60000;  // ms; only a hung echo ever comes near it

// A cursor over bytes it does not own, which must outlive it. A successful read moves it past what
// was read. A failed text() may already have consumed the length, so parsing has to stop at the
// first failure, as parseFrame does.
class Frame {
public:
    explicit Frame(std::string_view bytes) : bytes_(bytes) {}

    bool literal(std::string_view expected) {
        if (bytes_.substr(0, expected.size()) != expected) return false;
        bytes_.remove_prefix(expected.size());
        return true;
    }
    bool number(std::uint32_t& value) {
        if (bytes_.size() < 4) return false;
        value = 0;
        // Starts at the highest byte because the number is little-endian: 05 01 00 00 gives 0x105,
        // or 261.
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes_[static_cast<std::size_t>(i)]);
        }
        bytes_.remove_prefix(4);
        return true;
    }
    bool text(std::wstring& value) {
        std::uint32_t length = 0;
        // Dividing the bytes left, rather than doubling the length, avoids overflow. The test
        // comes before the resize, so a garbled length cannot ask for a huge string.
        if (!number(length) || bytes_.size() / 2 < length) return false;
        value.resize(length);
        for (std::uint32_t i = 0; i < length; ++i) {
            const auto low = static_cast<unsigned char>(bytes_[2 * i]);
            const auto high = static_cast<unsigned char>(bytes_[2 * i + 1]);
            value[i] = static_cast<wchar_t>(low | (high << 8));
        }
        bytes_.remove_prefix(2 * std::size_t{length});
        return true;
    }
    bool atEnd() const { return bytes_.empty(); }

private:
    std::string_view bytes_;
};

std::optional<EchoReply> parseFrame(std::string_view bytes) {
    Frame frame(bytes);
    EchoReply reply;
    std::uint32_t count = 0;
    if (!frame.literal("VIMOARGV") || !frame.text(reply.commandLine) || !frame.number(count)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::wstring argument;
        if (!frame.text(argument)) return std::nullopt;
        reply.arguments.push_back(std::move(argument));
    }
    if (!frame.literal("END.") || !frame.atEnd()) return std::nullopt;
    return reply;
}

// ReadFile fails once the last write handle is closed and the pipe is empty, which is the normal
// end here. Another read error looks the same and shows up later as a broken frame.
std::string readToEnd(HANDLE pipe) {
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    return bytes;
}

}  // namespace

// `commandLine` is taken by value because CreateProcessW needs a buffer it may write to. `problem`
// must be empty on entry, since a text already in it counts as a failure.
std::optional<EchoReply> runEcho(const std::wstring& echo, std::wstring commandLine,
                                 std::string& problem) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        problem = "cannot create a pipe: " + std::to_string(GetLastError());
        return std::nullopt;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    PROCESS_INFORMATION process{};
    const BOOL started = wintest::startRetryingWineHiccups([&] {
        return CreateProcessW(echo.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    });
    // Saved at once, because the CloseHandle calls below may change the last error.
    const DWORD startError = GetLastError();
    // While the parent holds a write end, the pipe never reports its end and readToEnd would block
    // for good.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        problem = "cannot start the echo: " + std::to_string(startError);
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    // Reading comes before waiting: an echo with more output than the pipe holds blocks until
    // someone reads it.
    const std::string bytes = readToEnd(readEnd);
    CloseHandle(readEnd);

    DWORD exitStatus = 1;
    if (WaitForSingleObject(process.hProcess, patience) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        problem = "the echo did not end";
    } else if (!GetExitCodeProcess(process.hProcess, &exitStatus) || exitStatus != 0) {
        problem = "the echo exited with " + std::to_string(exitStatus);
    }
    CloseHandle(process.hProcess);
    if (!problem.empty()) return std::nullopt;

    auto reply = parseFrame(bytes);
    if (!reply) problem = "a broken frame of " + std::to_string(bytes.size()) + " bytes";
    return reply;
}

}  // namespace vimo::differential
