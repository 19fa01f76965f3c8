// Differential test of the command-line quoting: random argument vectors are put on a command
// line by the launcher's own builder (UTF-8 in, then UTF-16 as the launcher does) and split
// again by the system's CommandLineToArgvW and by the C runtime start-up code of a started
// program (argv_echo.exe). Every argument after the program's name must come back unchanged.
//
//   quoting_differential ECHO.exe [--argv-vectors=N] [--crt-vectors=M] [--seed=S]
//
// Prints the seed and, for each parser, the vectors tried and the mismatches found; exits 1
// on any mismatch, 2 when the echo could not be run.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "argument_vectors.h"
#include "echo_client.h"
#include "platform/command_line.h"
#include "platform/win32/unicode.h"
#include "standin_support.h"

namespace {

using vimo::differential::escapedForDisplay;
using vimo::differential::Random;
using vimo::differential::vectorForDisplay;

// CreateProcessW takes at most 32,767 units, the terminating NUL included.
constexpr std::size_t commandLineLimit = 32766;
// One limit for both parsers together, as they share Figures::shown. Later mismatches are still
// counted, just not printed.
constexpr int mismatchesShown = 20;

// The program name is fixed: both parsers read it by rules of its own.
constexpr std::string_view fixedProgram = "C:\\Program Files\\Vimo Test\\program.exe";

// A system vector costs a library call, a runtime vector the start of a process, hence the very
// different default counts.
struct Options {
    std::wstring echo;
    std::uint64_t argvVectors = 5000;
    std::uint64_t crtVectors = 300;
    std::uint64_t seed = 0;
};

struct Tally {
    std::uint64_t tried = 0;
    std::uint64_t mismatches = 0;
};

// The multiplication is done before the exclusive or. As the factor is odd, different counter
// values stay different modulo 2^64.
std::uint64_t freshSeed() {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^
           GetCurrentProcessId();
}

// Gives nothing for an unknown option, a second path or a missing path, and the caller then prints
// the usage. The fresh seed stands unless --seed replaces it.
std::optional<Options> parseOptions(int argc, wchar_t** argv) {
    Options options;
    options.seed = freshSeed();
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        const auto value = [&](std::wstring_view name) -> std::optional<std::uint64_t> {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            if (argument.rfind(name, 0) != 0) return std::nullopt;
            return std::stoull(argument.substr(name.size()));
        };
        // The conditions test whether a value was given, not whether it is nonzero, so
        // --argv-vectors=0 is accepted and switches that check off.
        if (auto n = value(L"--argv-vectors=")) {
            options.argvVectors = *n;
        } else if (auto m = value(L"--crt-vectors=")) {
            options.crtVectors = *m;
        } else if (auto s = value(L"--seed=")) {
            options.seed = *s;
        } else if (argument.rfind(L"--", 0) != 0 && options.echo.empty()) {
            options.echo = vimo::test::windowsPathFromArgument(argument);
        } else {
            return std::nullopt;
        }
    }
    if (options.echo.empty()) return std::nullopt;
    return options;
}

// The launcher's own conversion; the vectors here are far too short for it to fail.
std::wstring wide(std::string_view text) { return vimo::platform::toWide(text).value(); }

std::wstring commandLineFor(std::string_view program, const std::vector<std::string>& vector) {
    return wide(vimo::platform::buildCommandLine(program, vector));
}

// Takes the elements through the same conversion as the command line, so the comparison is between
// UTF-16 texts. The program's name is not included.
std::vector<std::wstring> expectedArguments(const std::vector<std::string>& vector) {
    std::vector<std::wstring> expected;
    for (const auto& element : vector) expected.push_back(wide(element));
    return expected;
}

void reportMismatch(const char* parser, std::uint64_t index, std::uint64_t& shown,
                    const std::vector<std::string>& vector, const std::wstring& commandLine,
                    const std::vector<std::wstring>& received) {
    // The counter is compared before it is raised, so the mismatches numbered 0 to 19 are printed.
    if (shown++ >= mismatchesShown) return;
    std::string got = "[";
    for (std::size_t i = 0; i < received.size(); ++i) {
        got += (i > 0 ? ", " : "") + escapedForDisplay(received[i]);
    }
    got += "]";
    std::printf(
        "MISMATCH (%s) in vector %llu\n  vector:       %s\n  command line: %s\n"
        "  received:     %s\n",
        parser, static_cast<unsigned long long>(index), vectorForDisplay(vector).c_str(),
        escapedForDisplay(commandLine).c_str(), got.c_str());
}

// Everything after the program's name, or nothing when the name itself came back wrong.
std::vector<std::wstring> afterProgram(const std::vector<std::wstring>& received) {
    // Without this return, begin() + 1 would lie beyond the end of an empty vector.
    if (received.empty()) return {};
    return {received.begin() + 1, received.end()};
}

// A failed call leaves the result empty. checkSystem counts that as a mismatch, because even the
// program's name is then absent.
std::vector<std::wstring> splitBySystem(const std::wstring& commandLine) {
    std::vector<std::wstring> received;
    int count = 0;
    if (wchar_t** arguments = CommandLineToArgvW(commandLine.c_str(), &count)) {
        received.assign(arguments, arguments + count);
        // The pointers and the strings they point to are one allocation, released in one call.
        // assign has copied the strings by then.
        LocalFree(arguments);
    }
    return received;
}

// Running totals of both checks. `alteredInTransit` counts command lines the echo saw differently
// from how they were sent, and `redrawn` the vectors dropped as too long. One vector can raise
// both `alteredInTransit` and the runtime mismatches.
struct Figures {
    Tally system, runtime;
    std::uint64_t alteredInTransit = 0, echoFailures = 0, shown = 0;
    std::uint64_t elements = 0, emptyElements = 0, redrawn = 0;
    std::size_t longestLine = 0;
};

// A vector whose command line stays below the limit with either program name.
std::vector<std::string> nextVector(Random& random, const std::string& echoProgram,
                                    Figures& figures) {
    for (;;) {
        auto vector = vimo::differential::randomArgumentVector(random);
        // The two program names differ in length, and the same vector may go out with either, so
        // the longer line decides.
        const std::size_t length = std::max(commandLineFor(fixedProgram, vector).size(),
                                            commandLineFor(echoProgram, vector).size());
        if (length < commandLineLimit) {
            figures.longestLine = std::max(figures.longestLine, length);
            return vector;
        }
        // The replacement comes from the same random sequence. Which vectors are dropped depends
        // on the length of the echo's path too, so repeating a run takes the same path length as
        // well as the same seed.
        ++figures.redrawn;
    }
}

void checkSystem(std::uint64_t index, const std::vector<std::string>& vector, Figures& figures) {
    const std::wstring commandLine = commandLineFor(fixedProgram, vector);
    const auto received = splitBySystem(commandLine);
    ++figures.system.tried;
    // The name is checked on its own because afterProgram drops it. The emptiness test must come
    // first, as it guards received[0].
    const bool programIntact = !received.empty() && received[0] == wide(fixedProgram);
    if (!programIntact || afterProgram(received) != expectedArguments(vector)) {
        ++figures.system.mismatches;
        reportMismatch("CommandLineToArgvW", index, figures.shown, vector, commandLine, received);
    }
}

// An echo that gave no reply counts as tried and as a failure, not as a mismatch, because nothing
// is known about how its arguments were split. The name in argv[0] is not compared.
void checkRuntime(std::uint64_t index, const std::vector<std::string>& vector,
                  const Options& options, Figures& figures) {
    const std::wstring commandLine = commandLineFor(vimo::test::narrow(options.echo), vector);
    std::string problem;
    const auto reply = vimo::differential::runEcho(options.echo, commandLine, problem);
    ++figures.runtime.tried;
    if (!reply) {
        ++figures.echoFailures;
        std::printf("ECHO FAILED in vector %llu: %s\n", static_cast<unsigned long long>(index),
                    problem.c_str());
        return;
    }
    // Compares the raw line before the split. If this differs, the arguments may be wrong because
    // of the transport and not the quoting.
    if (reply->commandLine != commandLine) ++figures.alteredInTransit;
    if (afterProgram(reply->arguments) != expectedArguments(vector)) {
        ++figures.runtime.mismatches;
        reportMismatch("C runtime", index, figures.shown, vector, commandLine, reply->arguments);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: quoting_differential ECHO.exe [--argv-vectors=N] "
                     "[--crt-vectors=M] [--seed=S]\n");
        return 2;
    }
    std::printf("seed: %llu\n", static_cast<unsigned long long>(options->seed));
    // Flushed before the work starts, so the seed is on record even if the run is cut off.
    std::fflush(stdout);

    Random random(options->seed);
    const std::string echoProgram = vimo::test::narrow(options->echo);
    Figures figures;
    // Both checks take their vectors from one sequence. With the defaults, vectors 0 to 299 go
    // through both parsers and 300 to 4999 through CommandLineToArgvW alone. Changing either count
    // does not change which vector belongs to an index.
    const std::uint64_t total = std::max(options->argvVectors, options->crtVectors);
    for (std::uint64_t index = 0; index < total; ++index) {
        const auto vector = nextVector(random, echoProgram, figures);
        figures.elements += vector.size();
        for (const auto& element : vector) figures.emptyElements += element.empty() ? 1u : 0u;
        if (index < options->argvVectors) checkSystem(index, vector, figures);
        if (index < options->crtVectors) checkRuntime(index, vector, *options, figures);
    }

    std::printf("CommandLineToArgvW:        %llu vectors tried, %llu mismatches\n",
                static_cast<unsigned long long>(figures.system.tried),
                static_cast<unsigned long long>(figures.system.mismatches));
    std::printf(
        "C runtime (wmain's argv):  %llu vectors tried, %llu mismatches, %llu echo "
        "failures, %llu command lines altered on the way\n",
        static_cast<unsigned long long>(figures.runtime.tried),
        static_cast<unsigned long long>(figures.runtime.mismatches),
        static_cast<unsigned long long>(figures.echoFailures),
        static_cast<unsigned long long>(figures.alteredInTransit));
    std::printf(
        "elements: %llu (%llu empty); longest command line: %zu UTF-16 units; vectors "
        "redrawn for exceeding %zu units: %llu\n",
        static_cast<unsigned long long>(figures.elements),
        static_cast<unsigned long long>(figures.emptyElements), figures.longestLine,
        commandLineLimit, static_cast<unsigned long long>(figures.redrawn));
    // Altered lines count as a failure like mismatches do. This test comes before the one for echo
    // failures, so a run that has both exits with 1.
    if (figures.system.mismatches + figures.runtime.mismatches + figures.alteredInTransit > 0) {
        std::printf("rerun with --seed=%llu\n", static_cast<unsigned long long>(options->seed));
        return 1;
    }
    return figures.echoFailures > 0 ? 2 : 0;
}
