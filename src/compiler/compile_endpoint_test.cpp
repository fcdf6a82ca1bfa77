// The Windows endpoint's name, made on any host: what the compiler program accepts, and nothing
// of it but the random bytes.
#include "compiler/compile_endpoint.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "client_protocol.h"

namespace kpa::compiler {
namespace {

TEST(PipeName, IsAPipeOfThisMachineThatTheCompilerProgramTakesAndEveryByteShowsInIt) {
    const std::array<unsigned char, 16> zeros{};
    std::array<unsigned char, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<unsigned char>(i * 17 + 0x0f);
    }
    EXPECT_EQ(pipe_name(zeros), "\\\\.\\pipe\\kpa-mpy-cross-00000000000000000000000000000000");
    EXPECT_EQ(pipe_name(counting),
              "\\\\.\\pipe\\kpa-mpy-cross-0f20314253647586"
              "97a8b9cadbecfd0e");
    std::set<std::string> names;
    for (std::size_t at = 0; at < 16; ++at) {
        for (const unsigned char value : {0x01, 0x10, 0xff}) {
            std::array<unsigned char, 16> bytes{};
            bytes[at] = value;
            const std::string name = pipe_name(bytes);
            EXPECT_TRUE(mpy_cross::is_local_pipe_name(name)) << name;
            names.insert(name);
        }
    }
    EXPECT_EQ(names.size(), 16u * 3u);
}

}  // namespace
}  // namespace kpa::compiler
