// What memory running out does to the dialog's answer. A program of its own, because it
// replaces the global allocation functions: while a test sets `failingSize`, every
// allocation of at least that many bytes fails as it would once memory is exhausted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "workspace/answer.h"

namespace {

std::size_t failingSize = SIZE_MAX;

void* allocate(std::size_t size) {
    if (size >= failingSize) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace vimo {
namespace {

// Makes allocations of `size` bytes or more fail for as long as it lives.
class MemoryLimit {
public:
    explicit MemoryLimit(std::size_t size) { failingSize = size; }
    ~MemoryLimit() { failingSize = SIZE_MAX; }
    MemoryLimit(const MemoryLimit&) = delete;
    MemoryLimit& operator=(const MemoryLimit&) = delete;
};

constexpr std::string_view domain = "vimo.example.com";

// An answer of slug characters only: its slug is as long as the answer itself.
const std::string& longAnswer() {
    static const std::string answer(1 << 20, 'a');
    return answer;
}

TEST(AnswerOutOfMemory, NoRoomForTheSlugGivesNoAddress) {
    std::string address = "untouched";
    {
        const MemoryLimit limit(longAnswer().size());
        address = workspaceAddressFromAnswer(longAnswer(), domain);
    }
    EXPECT_EQ(address, "");
}

TEST(AnswerOutOfMemory, NoRoomForTheAddressGivesNoAddress) {
    // The slug fits; the address, slug and domain together, does not.
    std::string address = "untouched";
    {
        const MemoryLimit limit(longAnswer().size() + 2);
        address = workspaceAddressFromAnswer(longAnswer(), domain);
    }
    EXPECT_EQ(address, "");
}

TEST(AnswerOutOfMemory, AnswersThatFitStillGiveTheirAddress) {
    std::string address;
    {
        const MemoryLimit limit(1 << 20);
        address = workspaceAddressFromAnswer(" Dorun\r\n", domain);
    }
    EXPECT_EQ(address, "https://dorun.vimo.example.com");
    EXPECT_EQ(workspaceAddressFromAnswer(longAnswer(), domain),
              "https://" + longAnswer() + ".vimo.example.com");
    EXPECT_EQ(workspaceAddressFromAnswer("...\r\n", domain), "");
}

}  // namespace
}  // namespace vimo
